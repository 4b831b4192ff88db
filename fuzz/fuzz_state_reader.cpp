// The state file reader on arbitrary bytes. It must never crash; whatever it
// accepts must survive being written and read back unchanged, and what is
// written must be strict JSON; what it refuses, it refuses without quoting
// the file.
#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "state_file.h"

using namespace haldrin;
using namespace haldrin::fuzz;

namespace {

// The writer covers the years 0000 to 9999, as RFC 3339 does; the program
// only ever writes the current time.
bool writableYear(const Timestamp& t) {
  return t.unixSeconds >= -62167219200 && t.unixSeconds <= 253402300799;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const Result<state> read = parseState(asText(data, size));
  if (!read) {
    // The file holds secrets: a syntax error names the place and the
    // reason, never the text there; any other error is short.
    const std::string& text = read.error().text();
    check(!text.empty(), "empty error text");
    check(text.find("last read") == std::string::npos,
          "error quotes the file", text);
    check(text.size() <= 400, "error text longer than 400 bytes", text);
    return 0;
  }
  if (!writableYear(read->CreatedAt))
    return 0;
  const std::string written = serializeState(*read);
  check(nlohmann::json::accept(written), "written state is not JSON", written);
  const Result<state> back = parseState(written);
  check(back.has_value(), "written state does not read back", written);
  check(*back == *read, "state changed on the way through the file", written);
  return 0;
}
