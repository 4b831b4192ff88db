// The state file writer on arbitrary records: the text is strict JSON in the
// documented layout and reads back as the same record, except that bytes
// that are not UTF-8 come back as U+FFFD.
//
// Input: base URL, user key, server key and name separated by NUL bytes;
// the bytes after the fourth NUL choose the registration time.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "state_file.h"

using namespace haldrin;
using namespace haldrin::fuzz;

namespace {

constexpr std::int64_t kFirstSecond = -62167219200; // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z

Timestamp timeFrom(std::string_view bytes) {
  std::uint64_t bits = 0;
  for (const char c : bytes)
    bits = bits * 131 + static_cast<unsigned char>(c);
  const auto span = static_cast<std::uint64_t>(kLastSecond - kFirstSecond + 1);
  const std::uint32_t nanos =
      bytes.size() % 3 == 0 ? 0 : static_cast<std::uint32_t>(bits % 1'000'000'000);
  return {kFirstSecond + static_cast<std::int64_t>((bits >> 7) % span), nanos};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::vector<std::string> fields = splitAt(asText(data, size), '\0');
  fields.resize(5);
  state record{fields[0], fields[1], fields[2], fields[3], timeFrom(fields[4])};

  const std::string written = serializeState(record);
  check(nlohmann::json::accept(written), "written state is not JSON", written);
  check(written.starts_with("{\n  \"apiBaseURL\": ") &&
            written.ends_with("\"\n}\n"),
        "written state is not in the file layout", written);
  check(std::count(written.begin(), written.end(), '\n') == 7,
        "written state is not one field per line", written);

  const Result<state> back = parseState(written);
  check(back.has_value(), "written state does not read back", written);
  state expected = record;
  for (std::string* s : {&expected.APIBaseURL, &expected.UserKey,
                         &expected.ServerKey, &expected.Name})
    *s = replaceInvalidUTF8(*s);
  check(*back == expected, "state changed on the way through the file",
        written);
  return 0;
}
