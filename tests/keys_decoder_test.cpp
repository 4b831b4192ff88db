// The keys decoder: finding the end of the first value in a body that
// arrives in chunks, decoding it, each kind of error, and what it reads
// against what nlohmann-json reads, on the cases here and on many generated
// bodies.
#include "keys_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "keys_reference.h"
#include "random_cases.h"

namespace haldrin {
namespace {

using test::below;
using test::pick;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Result<KeyList> decodeWhole(std::string_view body) {
  KeysDecoder decoder;
  decoder.feed(body);
  return decoder.finish();
}

// An outcome as one text, so that two can be compared in one expectation.
std::string describe(const Result<KeyList>& outcome) {
  if (!outcome)
    return "error: " + outcome.error().text();
  return "keys: " + testing::PrintToString(*outcome);
}

// Whether `outcome`, the decoder's for `body`, is what the JSON library
// reads from the body's first value: the same keys, or an error exactly
// where the library reads no list of keys.
testing::AssertionResult agreesWithLibrary(std::string_view body,
                                           const Result<KeyList>& outcome) {
  const auto want = referenceKeys(body);
  if (want ? outcome && *outcome == *want : !outcome)
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << testing::PrintToString(body) << ": the decoder gives "
         << describe(outcome) << ", the JSON library reads "
         << (want ? testing::PrintToString(*want) : "no list");
}

TEST(KeysDecoder, DecodesListsAndReportsEachKindOfError) {
  struct Case {
    std::string body;
    std::vector<std::string> keys;
    std::string error; // a part of the error text; empty for success
  };
  const Case cases[] = {
      {"[]", {}, ""},
      {" \n null ", {}, ""},
      {R"(["a", null, "b\u0041", "\"q\""])", {"a", "", "bA", "\"q\""}, ""},
      {R"(["a"] trailing junk {)", {"a"}, ""},
      {"", {}, "end of input: no JSON value"},
      {" \r\n\t", {}, "end of input: no JSON value"},
      {R"(["a", "b)", {}, "unexpected end of JSON input"},
      {R"(["a",)", {}, "unexpected end of JSON input"},
      {"[tr", {}, "unexpected end of JSON input"},
      {"[1.", {}, "unexpected end of JSON input"},
      {R"(["a\u00)", {}, "unexpected end of JSON input"},
      {"[1, 2", {}, "unexpected end of JSON input"},
      {"[1,]", {}, "syntax error"},
      {"]", {}, "syntax error"},
      {"<html>", {}, "syntax error"},
      {"nulx", {}, "syntax error"},
      {"nullx", {}, ""},
      {R"(["a" "b"])", {}, "syntax error"},
      {"{}", {}, "type mismatch: want an array of strings, got an object"},
      {"\"a\"", {}, "type mismatch: want an array of strings, got a string"},
      {"12", {}, "type mismatch: want an array of strings, got a number"},
      {"true", {}, "type mismatch: want an array of strings, got a boolean"},
      {R"(["a", 1])", {}, "type mismatch: want a string at index 1, got a number"},
      {R"(["a", ["b"]])", {}, "type mismatch: want a string at index 1, got an array"},
      {R"([{"k": "v"}])", {}, "type mismatch: want a string at index 0, got an object"},
      // A broken value wins over a type mismatch found before the break.
      {R"([1, "a)", {}, "unexpected end of JSON input"},
      {"{\"a\": tru}", {}, "syntax error"},
      // A value cut off after a fault that is not the end: the fault.
      {"[\"\xff\", \"b\"", {}, "syntax error: The input is not valid UTF-8"},
      // Values that simdjson refuses as it reads them, where another
      // reader would find a type mismatch.
      {"[18446744073709551616]", {}, "syntax error"},
      {"[1e400]", {}, "syntax error"},
      {std::string(1025, '[') + std::string(1025, ']'), {}, "syntax error"},
      {std::string(1024, '[') + std::string(1024, ']'), {},
       "type mismatch: want a string at index 0, got an array"},
  };
  for (const auto& c : cases) {
    auto got = decodeWhole(c.body);
    EXPECT_TRUE(agreesWithLibrary(c.body, got));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().text();
      EXPECT_EQ(*got, c.keys) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_THAT(got.error().text(), HasSubstr(c.error)) << c.body;
    }
  }
}

TEST(KeysDecoder, ErrorsHoldNoByteOfTheBody) {
  // An answer can hold anything, a key that never ends included: the error
  // line shows what went wrong, never what the answer said.
  const std::string huge(1'000'000, 'k');
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"[\"" + huge + "\n\"]",
       "syntax error: Within strings, some characters must be escaped, we "
       "found unescaped characters"},
      {"[\"ssh-ed25519 AAAA\xff\"]",
       "syntax error: The input is not valid UTF-8"},
      {"[\"ssh-ed25519 AAAA\\q\"]",
       "syntax error: Problem while parsing a string"},
      {"[ssh-ed25519]",
       "syntax error: The JSON document has an improper structure: missing "
       "or superfluous commas, braces, missing keys, etc."},
  };
  for (const auto& c : cases) {
    auto got = decodeWhole(c.body);
    ASSERT_FALSE(got) << c.body.substr(0, 40);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(KeysDecoder, FindsTheEndOfTheValueAcrossChunks) {
  // Strings with escaped quotes and brackets must not end the value early.
  const std::string value = R"( ["a\"]", "[{\\", "x]\\\"")";
  for (std::size_t split = 0; split <= value.size(); ++split) {
    KeysDecoder decoder;
    std::vector<bool> done;
    for (const char c : value.substr(0, split))
      done.push_back(decoder.feed(std::string_view(&c, 1)));
    const bool last = decoder.feed(value.substr(split) + "] more");
    EXPECT_TRUE(last) << split;
    EXPECT_EQ(std::count(done.begin(), done.end(), true), 0) << split;
    auto got = decoder.finish();
    ASSERT_TRUE(got) << split << ": " << got.error().text();
    EXPECT_THAT(*got, ElementsAre("a\"]", "[{\\", "x]\\\"")) << split;
  }
}

TEST(KeysDecoder, TopLevelScalarEndsAtDelimiterOrEndOfBody) {
  KeysDecoder decoder;
  EXPECT_FALSE(decoder.feed("nul"));
  EXPECT_FALSE(decoder.feed("l"));
  EXPECT_TRUE(decoder.feed(" [garbage"));
  auto got = decoder.finish();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_THAT(*got, IsEmpty());
}

TEST(KeysDecoder, RefusesABodyPastItsLimits) {
  // Each body fed whole, in chunks of every size and one byte at a time:
  // the outcome must be the same every way, and once a feed says "enough"
  // nothing more is taken.
  struct Case {
    std::string body;
    AnswerLimits limits;
    std::string outcome; // as describe() puts it
  };
  const AnswerLimits tenBytes{.maxBytes = 10};
  const AnswerLimits threeKeys{.maxKeys = 3};
  const std::string tooLarge = "error: answer larger than 10 bytes";
  const std::string tooMany = "error: answer holds more than 3 keys";
  const std::string tooManyTokens =
      "error: answer holds more than 12 JSON tokens, more than a list of 3 "
      "keys has";
  const std::string number =
      "error: type mismatch: want an array of strings, got a number";
  const Case cases[] = {
      {R"(["abcdef"])", tenBytes, R"(keys: { "abcdef" })"}, // exactly 10
      {R"(["abcdef"] and then more)", tenBytes, R"(keys: { "abcdef" })"},
      {R"(["abcdefg"])", tenBytes, tooLarge},               // 11
      {R"(["abcdefgh")", tenBytes, tooLarge},               // cut off past 10
      {R"(["abcdefg")", tenBytes, "error: unexpected end of JSON input"},
      {"          []", tenBytes, tooLarge},                 // 10 blanks first
      {"         []", tenBytes, tooLarge},
      {"        []", tenBytes, "keys: {}"},
      // A number at the top level ends at the byte after it, which may be
      // the eleventh.
      {"1234567890 ", tenBytes, number},
      {"1234567890", tenBytes, number},
      {"12345678901", tenBytes, tooLarge},
      {std::string(1000, '['), tenBytes, tooLarge},
      // Elements: the comma that would start a fourth is one too many,
      // whatever follows it; commas deeper down or in strings do not count.
      {R"(["a", "b", "c"])", threeKeys, R"(keys: { "a", "b", "c" })"},
      {R"(["a", "b", "c"] , "d")", threeKeys, R"(keys: { "a", "b", "c" })"},
      {R"(["a", "b", "c", "d"])", threeKeys, tooMany},
      {R"(["a", "b", "c",])", threeKeys, tooMany},
      {R"([null, null, null, null)", threeKeys, tooMany},
      {R"(["a,b,c,d", "e"])", threeKeys, R"(keys: { "a,b,c,d", "e" })"},
      {R"([["a", "b", "c", "d"]])", threeKeys,
       "error: type mismatch: want a string at index 0, got an array"},
      {"[1, 2, 3, 4]", threeKeys, tooMany},
      // Tokens, at any depth: four per key allowed, each bracket, brace,
      // comma, colon, string and run of other bytes one.
      {"[[[[[[]]]]]]", threeKeys,
       "error: type mismatch: want a string at index 0, got an array"},
      {"[[[[[[1]]]]]]", threeKeys, tooManyTokens},
      {"[1 2 3 4 5 6 7 8 9 10 11 12]", threeKeys, tooManyTokens},
      {"[x x x x x x x x x x]", threeKeys,
       "error: syntax error: The JSON document has an improper structure: "
       "missing or superfluous commas, braces, missing keys, etc."},
      {R"([{"a":1,"b":2,"c":3}])", threeKeys, tooManyTokens},
      {R"(["k"r i] and more)", AnswerLimits{.maxBytes = 12, .maxKeys = 1},
       "error: answer holds more than 4 JSON tokens, more than a list of 1 "
       "keys has"},
      // The limit first met in the body wins.
      {R"(["a","b","c","d"])", AnswerLimits{.maxBytes = 10, .maxKeys = 3},
       tooLarge},
      {R"(["a","b","c","d"])", AnswerLimits{.maxBytes = 12, .maxKeys = 3},
       tooMany},
  };
  for (const auto& c : cases) {
    for (std::size_t size = 1; size <= c.body.size(); ++size) {
      KeysDecoder decoder(c.limits);
      std::string_view rest = c.body;
      bool stopped = false;
      while (!rest.empty() && !stopped) {
        const std::string_view chunk = rest.substr(0, size);
        rest.remove_prefix(chunk.size());
        stopped = decoder.feed(chunk);
      }
      // Once done, or once past a limit, more is never looked at.
      if (stopped) {
        EXPECT_TRUE(decoder.feed("garbage")) << c.body << " / " << size;
      }
      EXPECT_EQ(describe(decoder.finish()), c.outcome)
          << c.body << " in chunks of " << size;
    }
    // Within the limits, the outcome is what the JSON library reads.
    if (c.outcome != tooLarge && c.outcome != tooMany &&
        c.outcome != tooManyTokens) {
      KeysDecoder whole(c.limits);
      whole.feed(c.body);
      EXPECT_TRUE(agreesWithLibrary(c.body, whole.finish()));
    }
  }
}

TEST(KeysDecoder, DefaultLimitsAre64MiBAndAMillionKeys) {
  {
    // A value that ends at the 64 MiB-th byte is decoded; one a byte
    // longer is refused.
    const std::size_t limit = std::size_t{64} << 20;
    const std::string key(limit - 4, 'k');
    KeysDecoder exact;
    EXPECT_TRUE(exact.feed("[\"" + key + "\"]"));
    auto keys = exact.finish();
    ASSERT_TRUE(keys) << keys.error().text();
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].size(), limit - 4);
    KeysDecoder over;
    EXPECT_TRUE(over.feed("[\"" + key + "k\"]"));
    auto refused = over.finish();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "answer larger than 64 MiB");
  }
  {
    // A string that never ends, fed in pieces of 1 MiB: refused at the
    // 65th piece.
    KeysDecoder decoder;
    const std::string piece(std::size_t{1} << 20, 'a');
    EXPECT_FALSE(decoder.feed("[\"" + piece.substr(2)));
    int fed = 1;
    while (!decoder.feed(piece) && fed < 100)
      ++fed;
    EXPECT_EQ(fed, 64);
    auto got = decoder.finish();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "answer larger than 64 MiB");
  }
  {
    // A million empty keys are decoded (and then refused as blank by the
    // client); the comma before one more is refused at once.
    std::string million = "[\"\"";
    for (int i = 1; i < 1000000; ++i)
      million += ",\"\"";
    KeysDecoder exact;
    EXPECT_TRUE(exact.feed(million + "]"));
    auto keys = exact.finish();
    ASSERT_TRUE(keys) << keys.error().text();
    EXPECT_EQ(keys->size(), 1000000u);
    KeysDecoder oneMore;
    EXPECT_TRUE(oneMore.feed(million + ","));
    auto refused = oneMore.finish();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "answer holds more than 1000000 keys");
  }
}

TEST(KeysDecoder, DecodingStopsAtTheDeadline) {
  // Once the deadline has passed, before the value is decoded or while it
  // is, finish gives up. Limits come first; with time left, the outcome is
  // the usual one.
  std::string plain = "[";
  std::string numbers = "[";
  for (int i = 0; i < 10000; ++i) {
    plain += i ? ",\"k\"" : "\"k\"";
    numbers += i ? ",1" : "1";
  }
  plain += "]";
  numbers += "]";
  const Deadline passed(Deadline::Clock::now() - std::chrono::seconds(1));
  const Deadline later = Deadline::after(std::chrono::minutes(1));
  // 64 MiB take longer than a millisecond to decode on any machine: memory
  // itself cannot be read that fast.
  std::string keys = "[";
  while (keys.size() < (std::size_t{64} << 20) - 100)
    keys += (keys.size() > 1 ? ",\"" : "\"") + std::string(70, 'k') + "\"";
  keys += "]";
  std::string escapes = "[\"";
  while (escapes.size() < (std::size_t{64} << 20) - 8)
    escapes += "\\u0041";
  escapes += "\"]";
  struct Case {
    const std::string* body;
    std::optional<Deadline> deadline;
    std::string outcome; // the start of describe()'s text
  };
  const Case cases[] = {
      {&plain, passed, "error: run deadline exceeded"},
      {&numbers, passed, "error: run deadline exceeded"},
      {&plain, later, "keys: { \"k\", \"k\""},
      {&numbers, later, "error: type mismatch"},
      {&keys, std::nullopt, "keys: { \"kkkk"},
      {&escapes, std::nullopt, "keys: { \"AAAA"},
  };
  for (const auto& c : cases) {
    KeysDecoder decoder;
    decoder.feed(*c.body);
    EXPECT_THAT(describe(decoder.finish(c.deadline)),
                ::testing::StartsWith(c.outcome))
        << c.body->substr(0, 20);
  }
  for (const std::string* body : {&keys, &escapes}) {
    KeysDecoder decoder;
    ASSERT_TRUE(decoder.feed(*body));
    auto got = decoder.finish(Deadline::after(std::chrono::milliseconds(1)));
    ASSERT_FALSE(got) << body->substr(0, 10) << ": decoded all "
                      << got->size() << " keys in a millisecond";
    EXPECT_EQ(got.error().text(), "run deadline exceeded");
  }
  KeysDecoder tooLarge(AnswerLimits{.maxBytes = 4});
  tooLarge.feed("[\"abc\"]");
  EXPECT_EQ(describe(tooLarge.finish(passed)),
            "error: answer larger than 4 bytes");
}

// ------------------------------------------- against the JSON library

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

Result<KeyList> decodeInChunks(const std::string& body,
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

TEST(KeysDecoder, AgreesWithTheJsonLibraryOnGeneratedBodies) {
  std::mt19937 rng(7);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string body = randomBody(rng);
    const auto want = referenceKeys(body);
    const auto got = decodeWhole(body);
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

} // namespace
} // namespace haldrin
