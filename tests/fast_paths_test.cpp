// The fast paths against straightforward references, on many generated
// inputs: the keys decoder's own reader of plain key lists against the JSON
// library, and the single-pass, in-buffer merge of authorized_keys and the
// list routines against the plain walk with a set of strings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "authorized_keys.h"
#include "keys_decoder.h"
#include "test_util.h"
#include "text.h"

namespace haldrin {
namespace {

using namespace std::string_literals;
using test::readFile;
using test::writeFile;

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(
      rng)];
}

int below(std::mt19937& rng, int n) {
  return std::uniform_int_distribution<int>(0, n - 1)(rng);
}

// ------------------------------------------------------------ the decoder

// Pieces of string contents: plain text, every escape, UTF-8 that is well
// formed and not, control characters, and a long run.
const std::vector<std::string> kStringPieces = {
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", " user@host", "k", "A/b+c=",
    "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0041",
    "\\u00e9", "\\ud83d\\ude00", "\\ud83d", "\\u12", "\\x", "\\",
    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8",
    "\xEF\xBB\xBF", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF5\x80\x80\x80",
    "\xE0\x80\x80", "\xF4\x90\x80\x80", "\xC3", "\x01", "\x1F", "\x7F", "\t",
    "[", "]", "{", ",", std::string(300, 'Q')};

// Pieces between values and after them (a form feed is no JSON white
// space).
const std::vector<std::string> kSpace = {"", "", " ", "\n", "\r\n\t", "\f"};

std::string randomString(std::mt19937& rng) {
  std::string s = "\"";
  for (int n = below(rng, 5); n > 0; --n)
    s += pick(rng, kStringPieces);
  if (below(rng, 30) != 0)
    s += '"';
  return s;
}

std::string randomElement(std::mt19937& rng) {
  switch (below(rng, 12)) {
  case 0: return "null";
  case 1: return pick(rng, {"nul", "nullx", "1", "-2.5e3", "true", "{}"});
  case 2: return "[" + randomString(rng) + "]";
  default: return randomString(rng);
  }
}

std::string randomBody(std::mt19937& rng) {
  switch (below(rng, 20)) {
  case 0: return pick(rng, kSpace) + "null" + pick(rng, kSpace);
  case 1: return pick(rng, {"", "[", "]", "{\"a\": 1}", "[,]", "[\"a\",]",
                            "[\"a\" \"b\"]", "\"a\""});
  default: break;
  }
  std::string body = pick(rng, kSpace) + "[";
  const int n = below(rng, 6);
  for (int i = 0; i < n; ++i) {
    if (i != 0)
      body += pick(rng, kSpace) + (below(rng, 40) == 0 ? "" : ",");
    body += pick(rng, kSpace) + randomElement(rng);
  }
  body += pick(rng, kSpace);
  if (below(rng, 20) != 0)
    body += "]";
  return body + pick(rng, kSpace);
}

// What the keys answer means by the JSON library alone, reading its first
// value: the list for an array of strings and nulls (null as ""), or null;
// nothing otherwise.
std::optional<std::vector<std::string>> reference(const std::string& body) {
  nlohmann::json value;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(
      value, /*allow_exceptions_=*/false);
  if (!nlohmann::json::sax_parse(body, &builder,
                                 nlohmann::json::input_format_t::json,
                                 /*strict=*/false) ||
      builder.is_errored())
    return std::nullopt;
  if (!(value.is_null() || value.is_array()))
    return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& element : value) {
    if (element.is_null())
      keys.emplace_back();
    else if (element.is_string())
      keys.push_back(element.get<std::string>());
    else
      return std::nullopt;
  }
  return keys;
}

Result<std::vector<std::string>> decodeInChunks(const std::string& body,
                                                std::mt19937& rng) {
  KeysDecoder decoder;
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::size_t n = 1 + static_cast<std::size_t>(below(rng, 40));
    if (decoder.feed(rest.substr(0, n)))
      break;
    rest.remove_prefix(std::min(n, rest.size()));
  }
  return decoder.finish();
}

TEST(FastPathsTest, KeysDecoderAgreesWithTheJsonLibrary) {
  std::mt19937 rng(7);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string body = randomBody(rng);
    const auto want = reference(body);
    KeysDecoder whole;
    whole.feed(body);
    const auto got = whole.finish();
    if (want) {
      ASSERT_TRUE(got) << testing::PrintToString(body) << ": "
                       << got.error().text();
      EXPECT_EQ(*got, *want) << testing::PrintToString(body);
      ++accepted;
    } else {
      EXPECT_FALSE(got) << testing::PrintToString(body);
    }
    // However the body is cut up, the outcome is the same.
    const auto chunked = decodeInChunks(body, rng);
    ASSERT_EQ(bool(chunked), bool(got)) << testing::PrintToString(body);
    if (got)
      EXPECT_EQ(*chunked, *got) << testing::PrintToString(body);
    else
      EXPECT_EQ(chunked.error().text(), got.error().text());
  }
  // The generator must reach both sides, or the test says little.
  EXPECT_GT(accepted, 2000);
  EXPECT_LT(accepted, 18000);
}

// --------------------------------------------------- merging the key file

const std::vector<std::string> kLines = {
    "k1", "k2", " k1", "k2\r", "", "  ", "\t", "\xC2\xA0k3\xE2\x80\x83", "k3",
    "# comment", "# comment ", "K1", "k1 k1", "\xEF\xBB\xBFk1", "k\x00z"s,
    "\xE2\x80\x8Bk4", std::string(500, 'x'), std::string(500, 'x') + " "};

std::vector<std::string> randomLines(std::mt19937& rng, int max) {
  std::vector<std::string> lines;
  for (int n = below(rng, max + 1); n > 0; --n)
    lines.push_back(pick(rng, kLines) +
                    (below(rng, 3) == 0 ? std::to_string(below(rng, 30)) : ""));
  return lines;
}

// The walk as plainly as it can be written.
LineList plainUnique(const std::vector<std::vector<std::string>>& lists) {
  std::unordered_set<std::string> seen;
  LineList out;
  for (const auto& list : lists)
    for (const std::string& entry : list) {
      const std::string trimmed(trimSpace(entry));
      if (!trimmed.empty() && seen.insert(trimmed).second)
        out.push_back(trimmed);
    }
  return out;
}

class FastPathsFileTest : public test::TempDirTest {};

TEST_F(FastPathsFileTest, MergeAgreesWithThePlainWalk) {
  std::mt19937 rng(11);
  const std::string file = path("authorized_keys");
  for (int i = 0; i < 1500; ++i) {
    // A file of lines joined by line feeds, with zero to three more at the
    // end, or no file at all.
    const std::vector<std::string> existing = randomLines(rng, 40);
    std::string text;
    for (std::size_t j = 0; j < existing.size(); ++j)
      text += (j == 0 ? "" : "\n") + existing[j];
    text += std::string(static_cast<std::size_t>(below(rng, 4)), '\n');
    const bool exists = below(rng, 10) != 0;
    std::filesystem::remove(file);
    if (exists)
      writeFile(file, text);
    const LineList keys = randomLines(rng, 30);

    // The file's lines as readLinesIfExists defines them.
    std::string_view body = exists ? std::string_view(text) : "";
    while (!body.empty() && body.back() == '\n')
      body.remove_suffix(1);
    std::vector<std::string> fileLines;
    for (std::size_t at = 0; !body.empty();) {
      const std::size_t lf = body.find('\n', at);
      fileLines.emplace_back(body.substr(at, lf - at));
      if (lf == std::string_view::npos)
        break;
      at = lf + 1;
    }
    const LineList merged = plainUnique({fileLines, keys});

    const auto lines = readLinesIfExists(file);
    ASSERT_TRUE(lines) << lines.error().text();
    EXPECT_EQ(*lines, plainUnique({fileLines}));
    EXPECT_EQ(uniqueStrings(keys), plainUnique({keys}));
    EXPECT_EQ(mergeUniqueLines(fileLines, keys), merged);

    ASSERT_TRUE(writeAuthorizedKeys(file, keys));
    std::string want;
    for (const std::string& line : merged)
      want += line + "\n";
    if (merged.empty()) {
      EXPECT_EQ(std::filesystem::exists(file), exists);
      if (exists) {
        EXPECT_EQ(readFile(file), text);
      }
    } else {
      EXPECT_EQ(readFile(file), want) << testing::PrintToString(text);
    }
  }
}

TEST(FastPathsTest, ListRoutinesKeepTheFirstOfManyRepeats) {
  // Longer than one batch of the walk, with repeats far apart and close.
  LineList first;
  LineList second;
  for (int i = 0; i < 5000; ++i) {
    first.push_back("key" + std::to_string(i % 1700) + (i % 3 ? "" : " "));
    second.push_back(" key" + std::to_string((i * 7) % 2300));
  }
  EXPECT_EQ(uniqueStrings(first), plainUnique({first}));
  EXPECT_EQ(mergeUniqueLines(first, second), plainUnique({first, second}));
}

} // namespace
} // namespace haldrin
