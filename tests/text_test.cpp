#include "text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace haldrin {
namespace {

using namespace std::string_literals;

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

const std::set<char32_t>& whiteSpace() {
  static const std::set<char32_t> set = [] {
    std::set<char32_t> s = {0x20,   0x85,   0xA0,   0x1680, 0x2028,
                            0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c = 0x09; c <= 0x0D; ++c)
      s.insert(c);
    for (char32_t c = 0x2000; c <= 0x200A; ++c)
      s.insert(c);
    return s;
  }();
  return set;
}

TEST(TextTest, WhiteSpaceIsExactlyTheUnicodeWhiteSpaceProperty) {
  std::string wrong;
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    if (isUnicodeSpace(c) != whiteSpace().contains(c))
      wrong += " " + std::to_string(static_cast<unsigned>(c)); // decimal
  EXPECT_EQ(wrong, "");
}

TEST(TextTest, TrimsEveryWhiteSpaceCharacterAtBothEndsOnly) {
  for (char32_t c : whiteSpace()) {
    const std::string ws = utf8(c);
    const std::string inner = "ssh-ed25519" + ws + "AAAA";
    EXPECT_EQ(trimSpace(ws + ws + inner + ws), inner)
        << std::hex << static_cast<unsigned>(c);
    // White space at one end only, the other a printable ASCII byte.
    EXPECT_EQ(trimSpace(inner + ws), inner)
        << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(trimSpace(ws + inner), inner)
        << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_EQ(trimSpace(" \t\r\n"), "");
  EXPECT_EQ(trimSpace(""), "");
  // Mixed runs of one-, two- and three-byte white space.
  EXPECT_EQ(trimSpace("\r\n\u00a0\u3000key\u2028 \u0085\r"), "key");
}

TEST(TextTest, KeepsWhatIsNotWhiteSpace) {
  const std::string kept[] = {
      "\0"s,             // NUL
      "\u200b",          // zero width space
      "\ufeff",          // byte-order mark
      "\u180e",          // Mongolian vowel separator, no longer white space
      "\u2060",          // word joiner
      "\x1c",            // information separators are not white space
      "\x1f",
      "\xff",            // invalid byte
      "\x80",            // lone continuation byte
      "\xc0\xa0",        // overlong form of U+0020
      "\xe0\x80\xa0",    // overlong form of U+0020
      "\xe2\x80",        // truncated U+2028
      "\xed\xa0\x80",    // surrogate
  };
  for (const std::string& k : kept) {
    EXPECT_EQ(trimSpace(k), k);
    EXPECT_EQ(trimSpace(" " + k + "x" + k + " "), k + "x" + k);
  }
  // White space behind an invalid byte stays, as trimming stops at the
  // first character that is not white space.
  EXPECT_EQ(trimSpace(" \xff key \x80 "), "\xff key \x80");
  // A valid white space character right after stray bytes is still
  // recognised at the end.
  EXPECT_EQ(trimSpace("k\x80\u2028"), "k\x80");
  EXPECT_EQ(trimSpace("k\xf0\u00a0"), "k\xf0");
  EXPECT_EQ(trimSpace("\xe2\x80 "), "\xe2\x80");
}

TEST(TextTest, DecodesValidAndRejectsInvalidSequences) {
  struct Case {
    std::string in;
    char32_t codePoint;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"a", 'a', 1, true},
      {"\0"s, 0, 1, true},
      {"\x7f", 0x7F, 1, true},
      {"\xc2\x80", 0x80, 2, true},
      {"\xdf\xbf", 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},
      {"\xed\x9f\xbf", 0xD7FF, 3, true},
      {"\xee\x80\x80", 0xE000, 3, true},
      {"\xef\xbf\xbd", 0xFFFD, 3, true},
      {"\xf0\x90\x80\x80", 0x10000, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xe2\x80\xa8rest", 0x2028, 3, true},
      {"\x80", 0xFFFD, 1, false},
      {"\xbf", 0xFFFD, 1, false},
      {"\xc0\x80", 0xFFFD, 1, false},
      {"\xc1\xbf", 0xFFFD, 1, false},
      {"\xe0\x80\x80", 0xFFFD, 1, false},
      {"\xe0\x9f\xbf", 0xFFFD, 1, false},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},
      {"\xed\xa0\x80", 0xFFFD, 1, false},
      {"\xed\xbf\xbf", 0xFFFD, 1, false},
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xff", 0xFFFD, 1, false},
      {"\xc2", 0xFFFD, 1, false},
      {"\xe2\x80", 0xFFFD, 1, false},
      {"\xf0\x90\x80", 0xFFFD, 1, false},
      {"\xe2\x28\xa1", 0xFFFD, 1, false},
      {"\xc2\xc2\x80", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    const Rune r = decodeRune(c.in);
    EXPECT_EQ(r.codePoint, c.codePoint) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
    EXPECT_EQ(r.valid, c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8SequenceLength(c.in), c.valid ? c.size : 0)
        << testing::PrintToString(c.in);
  }
  EXPECT_EQ(utf8SequenceLength(""), 0u);
}

TEST(TextTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(lowerAscii("ApiBaseURL-\xc3\x84Z@[`{"), "apibaseurl-\xc3\x84z@[`{");
  EXPECT_TRUE(equalsIgnoreCaseAscii("LOCATION", "location"));
  EXPECT_TRUE(equalsIgnoreCaseAscii("", ""));
  EXPECT_FALSE(equalsIgnoreCaseAscii("location", "locations"));
  // Only A-Z fold: '@' and '`' sit next to the letters, and K (U+212A)
  // is no k.
  EXPECT_FALSE(equalsIgnoreCaseAscii("@", "`"));
  EXPECT_FALSE(equalsIgnoreCaseAscii("\xe2\x84\xaa", "k"));
}

TEST(TextTest, JsonReaderMessagesLoseTheirTagAndTheExcerpt) {
  const std::string head =
      "[json.exception.parse_error.101] parse error at line 1, column 5: "
      "syntax error while parsing value - invalid literal";
  const std::string plain = head.substr(head.find("] ") + 2);
  const std::string longRead = std::string(300, 'x');
  struct Case {
    std::string what, lastRead;
    std::string want;
  };
  const Case cases[] = {
      // Only the tag goes from texts without an excerpt.
      {"[json.exception.parse_error.101] parse error at line 1", "",
       "parse error at line 1"},
      {"[json.exception.type_error.302] type must be string", "",
       "type must be string"},
      {"[json.exception.no end tag", "", "[json.exception.no end tag"},
      {"[other] text", "", "[other] text"},
      {"plain", "", "plain"},
      // The excerpt goes, with what follows it kept.
      {head + "; last read: 'nulx'", "nulx", plain},
      {head + "; last read: '\"pw'; expected string literal", "\"pw",
       plain + "; expected string literal"},
      // The excerpt is found by the reader's own token, whatever it holds.
      {head + "; last read: 'a'; expected b'", "a'; expected b", plain},
      {head + "; last read: '" + longRead + "'", longRead, plain},
      // A message that does not quote the token where the reader would: all
      // from the label on counts as the excerpt.
      {head + "; last read: 'secret' and more", "other", plain},
      {head + "; last read: '" + longRead, "other", plain},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jsonReaderMessage(c.what, c.lastRead), c.want)
        << c.what.substr(0, 100);
}

TEST(TextTest, ExcerptsAreCutAt200BytesOnACharacterBoundary) {
  const std::string key = "\xf0\x9f\x94\x91"; // U+1F511, four bytes
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(192, 'a') + "...(cut)"},
      // Room for 192 bytes before the marker: a character that would cross
      // it is left out whole.
      {std::string(191, 'a') + "\xc3\xa9" + std::string(50, 'b'),
       std::string(191, 'a') + "...(cut)"},
      {std::string(190, 'a') + key + std::string(50, 'b'),
       std::string(190, 'a') + "...(cut)"},
      {std::string(188, 'a') + key + std::string(50, 'b'),
       std::string(188, 'a') + key + "...(cut)"},
      // Bytes that are not UTF-8 count one by one.
      {std::string(300, '\xff'), std::string(192, '\xff') + "...(cut)"},
      {std::string(191, 'a') + "\xe2\x80" + std::string(50, 'b'),
       std::string(191, 'a') + "\xe2...(cut)"},
      {std::string(20'000'000, 'k'), std::string(192, 'k') + "...(cut)"},
  };
  for (const auto& c : cases) {
    const std::string got = excerpt(c.in);
    EXPECT_EQ(got, c.want) << c.in.size();
    EXPECT_LE(got.size(), 200u);
  }
}

TEST(TextTest, PrintableEscapesControlsAndBrokenUtf8) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text: 403 Forbidden", "plain text: 403 Forbidden"},
      // Terminal sequences: CSI colours, an OSC title, a screen clear.
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"\x1b" "c\x1b[2J", "\\x1bc\\x1b[2J"},
      {"\0\t\n\r\x1f\x7f"s, "\\x00\\x09\\x0a\\x0d\\x1f\\x7f"},
      // Valid UTF-8 stays, and so does a backslash.
      {"caf\xc3\xa9 \xf0\x9f\x94\x91 \xef\xbf\xbd \\x1b",
       "caf\xc3\xa9 \xf0\x9f\x94\x91 \xef\xbf\xbd \\x1b"},
      // Every byte that is not part of valid UTF-8 on its own.
      {"\xff\xfe", "\\xff\\xfe"},
      {"a\xe2\x80", "a\\xe2\\x80"},          // cut-off sequence
      {"\xc0\xaf", "\\xc0\\xaf"},            // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},   // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // above U+10FFFF
      {"\x80x", "\\x80x"},                   // lone continuation byte
      // The controls a terminal acts on beyond C0 and DEL, at both ends of
      // each range, byte by byte; the characters next to them are text.
      // C1: U+0080 to U+009F; U+009B is CSI on its own.
      {"a\xc2\x80" "b", "a\\xc2\\x80b"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b" "31m"},
      {"\xc2\x9f", "\\xc2\\x9f"},
      {"\xc2\xa0", "\xc2\xa0"}, // U+00A0
      // The Arabic letter mark, U+061C.
      {"\xd8\x9b", "\xd8\x9b"}, // U+061B
      {"\xd8\x9c", "\\xd8\\x9c"},
      {"\xd8\x9d", "\xd8\x9d"}, // U+061D
      // The marks U+200E and U+200F.
      {"\xe2\x80\x8d", "\xe2\x80\x8d"}, // U+200D
      {"\xe2\x80\x8e", "\\xe2\\x80\\x8e"},
      {"\xe2\x80\x8f", "\\xe2\\x80\\x8f"},
      {"\xe2\x80\x90", "\xe2\x80\x90"}, // U+2010
      // The line and paragraph separators, U+2028 and U+2029, where some
      // log viewers break a line, and next to them the embeddings and
      // overrides, U+202A to U+202E.
      {"\xe2\x80\xa7", "\xe2\x80\xa7"}, // U+2027
      {"key\xe2\x80\xa8" "ok   forged", "key\\xe2\\x80\\xa8ok   forged"},
      {"\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
      {"\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
      {"exe.\xe2\x80\xaetxt", "exe.\\xe2\\x80\\xaetxt"},
      {"\xe2\x80\xaf", "\xe2\x80\xaf"}, // U+202F
      // The isolates, U+2066 to U+2069.
      {"\xe2\x81\xa5", "\xe2\x81\xa5"}, // U+2065
      {"\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
      {"\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
      {"\xe2\x81\xb0", "\xe2\x81\xb0"}, // U+2070
  };
  for (const auto& c : cases)
    EXPECT_EQ(printable(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(TextTest, PrintableCutsWithinItsBoundBetweenCharactersAndEscapes) {
  struct Case {
    std::string in;
    std::size_t maxBytes;
    std::string want;
  };
  const Case cases[] = {
      {std::string(100, 'a'), 100, std::string(100, 'a')},
      {std::string(101, 'a'), 100, std::string(92, 'a') + "...(cut)"},
      // The escapes count as written: ten bytes and an ESC fill 14.
      {"aaaaaaaaaa\x1b", 14, "aaaaaaaaaa\\x1b"},
      {"aaaaaaaaaa\x1b" "b", 14, "aaaaaa...(cut)"},
      // An escape or a character is never split.
      {"\x1b\x1b\x1b\x1b", 12, "\\x1b...(cut)"},
      {"aa\x1b\x1b\x1b", 12, "aa...(cut)"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 12,
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 12,
       "\xc3\xa9\xc3\xa9...(cut)"},
      {"a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 12,
       "a\xc3\xa9...(cut)"},
      {"\x1b\x1b\x1b", 8, "...(cut)"},
      // Nor is an escaped character of several bytes: "\xc2\x9b" is 8.
      {"a\xc2\x9b\xc2\x9b", 16, "a...(cut)"},
  };
  for (const auto& c : cases) {
    const std::string got = printable(c.in, c.maxBytes);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in) << " " << c.maxBytes;
    EXPECT_LE(got.size(), c.maxBytes);
  }
}

TEST(TextTest, DecodesTheLastCharacter) {
  struct Case {
    std::string in;
    char32_t codePoint;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"a", 'a', 1, true},
      {"x\u00a0", 0xA0, 2, true},
      {"x\u3000", 0x3000, 3, true},
      {"\U0010ffff", 0x10FFFF, 4, true},
      {"\x80\x80\x80\xe2\x80\xa8", 0x2028, 3, true},
      {"\xe2\x80\xa8\x80", 0xFFFD, 1, false},  // one continuation too many
      {"\x80", 0xFFFD, 1, false},
      {"a\xe2\x80", 0xFFFD, 1, false},         // truncated
      {"\xc0\xa0", 0xFFFD, 1, false},          // overlong
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // surrogate
      {"\x80\x80\x80\x80\x80", 0xFFFD, 1, false},
      {"\xff", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    const Rune r = decodeLastRune(c.in);
    EXPECT_EQ(r.codePoint, c.codePoint) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
    EXPECT_EQ(r.valid, c.valid) << testing::PrintToString(c.in);
  }
}

TEST(TextTest, QuotesJsonStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text/ok", R"("plain text/ok")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x0b\x1a\x1f"s, R"("\u0000\u0001\u000b\u001a\u001f")"},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\x7f", "\"\x7f\""},
      {"caf\u00e9 \U0001f511 \ufffd", "\"caf\u00e9 \U0001f511 \ufffd\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\xff", R"("\ufffd")"},
      // Each byte of an invalid sequence is replaced on its own.
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80x", R"("\ufffd\ufffd\ufffdx")"},
      {"k\xf0\x9f\x94", R"("k\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(jsonQuote(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(TextTest, LinesAreCutAtLineFeedsAfterTrailingOnesAreDropped) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n\n", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\n\nb\n\n\n", {"a\r", "", "b"}},
      {"\na", {"", "a"}},
  };
  for (const Case& c : cases) {
    const TextLines lines(c.text);
    std::vector<std::string> got;
    for (const std::string_view line : lines)
      got.emplace_back(line);
    EXPECT_EQ(got, c.lines) << testing::PrintToString(c.text);
    EXPECT_EQ(lines.count(), c.lines.size()) << testing::PrintToString(c.text);
  }
}

} // namespace
} // namespace haldrin
