/*
 * Checks the client's saved state from its JSON text up to the file on disk. serializeState and
 * formatRFC3339 write the text, parseState and parseRFC3339 read it back, and saveState and
 * loadState add the file system: modes, parent directories, leftovers and errors. parseState
 * judges only the form of the JSON, while loadState also demands usable keys and a base URL, so
 * some inputs pass the one and fail the other. The last test derives the default path from the
 * environment.
 */
#include "state_file.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "client_test_keys.h"
#include "test_util.h"

namespace haldrin {
namespace {

using test::fileMode;
using test::readFile;
using test::ScopedEnv;
using test::ScopedUmask;
using test::writeFile;

// A record that loadState accepts: both keys have 8 characters without whitespace, and the base
// URL is not blank. Changing them to other forms would break the save and load tests. The
// nanoseconds end in three zeros, which are dropped in the written time.
state sampleState() {
  return {
      .APIBaseURL = "https://keys.example/",
      .UserKey = "ABCD1234",
      .ServerKey = "WXYZ5678",
      .Name = "web-1",
      .CreatedAt = {1767225600, 123456000}, // 2026-01-01T00:00:00.123456Z
  };
}

// Pins the layout byte for byte, including the order of the fields and the final newline. The
// default time is year 1 and not the Unix epoch, so a Timestamp of {0, 0} is not an unset one.
TEST(StateFormatTest, WritesTheDocumentedLayout) {
  EXPECT_EQ(serializeState(sampleState()),
            "{\n"
            "  \"apiBaseURL\": \"https://keys.example/\",\n"
            "  \"userKey\": \"ABCD1234\",\n"
            "  \"serverKey\": \"WXYZ5678\",\n"
            "  \"name\": \"web-1\",\n"
            "  \"createdAt\": \"2026-01-01T00:00:00.123456Z\"\n"
            "}\n");
  // Every field is written, also when empty.
  EXPECT_EQ(serializeState(state{}),
            "{\n"
            "  \"apiBaseURL\": \"\",\n"
            "  \"userKey\": \"\",\n"
            "  \"serverKey\": \"\",\n"
            "  \"name\": \"\",\n"
            "  \"createdAt\": \"0001-01-01T00:00:00Z\"\n"
            "}\n");
}

TEST(StateFormatTest, EscapesStringsForJsonAndHtml) {
  state s;
  s.Name = "a\"b\\c\b\f\n\r\t\x01\x1f<>&\u2028\u2029\xff\xc3(é";
  const std::string text = serializeState(s);
  EXPECT_NE(text.find(R"("name": "a\"b\\c\b\f\n\r\t\u0001\u001f\u003c\u003e\u0026\u2028\u2029\ufffd\ufffd(é",)"),
            std::string::npos)
      << text;
}

TEST(StateFormatTest, FormatsTimestampsInRFC3339) {
  struct Case {
    Timestamp t;
    const char* want;
  };
  // Trailing zeros of the fraction are dropped, and the point with them when nothing is left:
  // 500000000 gives ".5", while 1 keeps all nine digits. 951782400 is the start of 29 February
  // 2000, and 86399 seconds later is its last second. A negative count runs back from 1970.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1767225600, 500000000}, "2026-01-01T00:00:00.5Z"},
      {{1767225600, 1}, "2026-01-01T00:00:00.000000001Z"},
      {{951782400 + 86399, 120000000}, "2000-02-29T23:59:59.12Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.want);
    auto back = parseRFC3339(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(StateFormatTest, ParsesOffsetsAndRejectsMalformedTimestamps) {
  // The offset is subtracted: 02:30 at +02:30 is midnight in UTC. Among the refused texts are a
  // day that does not exist, hour 24, a missing zone and a point without digits.
  auto t = parseRFC3339("2026-01-01T02:30:00+02:30");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339(*t), "2026-01-01T00:00:00Z");
  for (const char* bad :
       {"", "2026-01-01", "2026-01-01 00:00:00Z", "2026-02-30T00:00:00Z",
        "2026-01-01T24:00:00Z", "2026-01-01T00:00:00", "2026-01-01T00:00:00.Z",
        "2026-01-01T00:00:00Zjunk", "yesterday"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(StateReaderTest, MatchesKeysExactlyThenIgnoringCase) {
  // The userKey nested under the unknown member must not reach the record, so "k" stays. A null
  // createdAt leaves the time unset instead of being an error.
  auto s = parseState(R"({"APIBASEURL":"u","userkey":"k","SERVERKEY":"s",
                          "Name":"n","unknown":{"nested":[1,2,{"userKey":"x"}]},
                          "createdAt":null})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->APIBaseURL, "u");
  EXPECT_EQ(s->UserKey, "k");
  EXPECT_EQ(s->ServerKey, "s");
  EXPECT_EQ(s->Name, "n");
  EXPECT_TRUE(s->CreatedAt.isZero());
}

TEST(StateReaderTest, LastOfRepeatedKeysWinsInDocumentOrder) {
  // USERKEY matches only when case is ignored, yet it wins over the exact userKey before it:
  // position decides, not the quality of the match.
  auto s = parseState(R"({"userKey":"first","USERKEY":"second","name":"a",
                          "name":"b"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UserKey, "second");
  EXPECT_EQ(s->Name, "b");
}

// Accepted here, but loadState refuses the same text later on, because the empty record has no
// valid user key.
TEST(StateReaderTest, NullTopLevelGivesAnEmptyRecord) {
  auto s = parseState("null");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, state{});
}

TEST(StateReaderTest, RejectsWhatIsNotAStateObject) {
  for (const char* bad :
       {"", "[]", "\"x\"", "42", "not json", "{\"userKey\":1}",
        "{\"name\":[]}", "{\"createdAt\":42}", "{\"createdAt\":\"soon\"}",
        "{} trailing", "{\"userKey\":\"a\""}) {
    auto s = parseState(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_FALSE(s.error().text().empty());
  }
}

TEST(StateReaderTest, BrokenTextIsReportedByPositionAndReasonOnly) {
  // The reader would quote the text it stumbled on, which in a state file
  // is the password of the base URL or a key.
  const std::string password = "Hunter2pw";
  const std::string userKey = test::kUserKey;
  const std::string base = "https://alice:" + password + "@keys.example/";
  struct Case {
    std::string json, want;
  };
  // Columns count bytes from 1, and a newline that was just read counts as column 0 of the next
  // line. In the second case 12 characters come before the key and 8 make it up, so the bad byte
  // is the 21st. In the fourth, 15 characters and the 37 of the base URL put the backslash at 53
  // and the q at 54.
  const Case cases[] = {
      {"{\"apiBaseURL\":\"" + base + "\n\"}",
       "parse error at line 2, column 0: syntax error while parsing value - "
       "invalid string: control character U+000A (LF) must be escaped to "
       "\\u000A or \\n"},
      {"{\"userKey\":\"" + userKey + "\xff\"}",
       "parse error at line 1, column 21: syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte"},
      {"{\"apiBaseURL\":\"" + base + "\",\n \"userKey\": " + userKey + "}",
       "parse error at line 2, column 13: syntax error while parsing value - "
       "invalid literal"},
      {"{\"apiBaseURL\":\"" + base + "\\q\"}",
       "parse error at line 1, column 54: syntax error while parsing value - "
       "invalid string: forbidden character after backslash"},
      {"{\"" + password + "\n", "parse error at line 2, column 0: syntax "
       "error while parsing object key - invalid string: control character "
       "U+000A (LF) must be escaped to \\u000A or \\n; expected string literal"},
  };
  for (const auto& c : cases) {
    auto s = parseState(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().text(), c.want) << c.json;
  }
}

TEST(StateReaderTest, RoundTripsTheWrittenFile) {
  state s = sampleState();
  // Uses characters that are escaped on writing and must come back unchanged. Broken UTF-8 would
  // not fit here, since it is replaced on writing and could not compare equal.
  s.Name = "weird <name> & \"quotes\"\n\u2028 é";
  auto back = parseState(serializeState(s));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

class StateFileTest : public test::TempDirTest {};

TEST_F(StateFileTest, SavesWithMode0600UnderAnyUmaskAndCreatesParents) {
  // The file's mode is 0600 whatever the mask, while new directories follow it: 0755, 0755 and
  // 0700. The masks go into the directory names in decimal (m0, m18, m63), so each pass creates
  // its parents afresh.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    ScopedUmask umask(mask);
    const std::string dir = path("m" + std::to_string(mask));
    const std::string file = dir + "/a/b/state.json";
    ASSERT_TRUE(saveState(file, sampleState()));
    EXPECT_EQ(fileMode(file), 0600u);
    EXPECT_EQ(fileMode(dir + "/a"), 0755u & ~mask);
    EXPECT_EQ(readFile(file), serializeState(sampleState()));
    auto loaded = loadState(file);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, sampleState());
  }
}

TEST_F(StateFileTest, ReplacesAnExistingFileAndLeavesNoTemporaryFile) {
  const std::string file = path("state.json");
  writeFile(file, "old");
  ASSERT_TRUE(saveState(file, sampleState()));
  EXPECT_EQ(readFile(file), serializeState(sampleState()));
  // An empty directory would pass this loop, but the read above has already shown that state.json
  // is there. Any other name is a leftover of the save.
  for (const auto& entry : std::filesystem::directory_iterator(dir()))
    EXPECT_EQ(entry.path().filename(), "state.json");
}

TEST_F(StateFileTest, FailedSaveLeavesNoTemporaryFile) {
  const std::string file = path("state.json");
  // A directory in the target's place makes the save fail, and the error has to name the target.
  std::filesystem::create_directory(file);
  auto saved = saveState(file, sampleState());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find(file), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(dir()))
    EXPECT_EQ(entry.path().filename(), "state.json");

  // A regular file where a parent directory should be.
  writeFile(path("blocker"), "x");
  EXPECT_FALSE(saveState(path("blocker/state.json"), sampleState()));
}

TEST_F(StateFileTest, LoadChecksKeysAndBaseURLInOrder) {
  struct Case {
    std::string json;
    std::string wantError;
  };
  // The user key is checked first, then the server key, then the base URL: the first case also has
  // a bad server key, but only the user key is reported. "WXYZ 678" has the right length, so the
  // space alone condemns it. A base URL of blanks counts as missing, just like an absent one.
  const Case cases[] = {
      {R"({"apiBaseURL":"u","userKey":"ABC1234","serverKey":"x"})",
       "saved user id must be exactly 8 characters"},
      {R"({})", "saved user id must be exactly 8 characters"},
      {R"(null)", "saved user id must be exactly 8 characters"},
      {R"({"apiBaseURL":"u","userKey":"ABCD1234","serverKey":"WXYZ 678"})",
       "saved server key must not contain whitespace"},
      {R"({"apiBaseURL":"   ","userKey":"ABCD1234","serverKey":"WXYZ5678"})",
       "saved state is missing the API base URL"},
      {R"({"userKey":"ABCD1234","serverKey":"WXYZ5678"})",
       "saved state is missing the API base URL"},
  };
  for (const auto& c : cases) {
    writeFile(path("state.json"), c.json);
    auto loaded = loadState(path("state.json"));
    ASSERT_FALSE(loaded) << c.json;
    EXPECT_EQ(loaded.error().text(), c.wantError) << c.json;
  }

  // A padded base URL loads as stored.
  writeFile(path("state.json"),
            R"({"apiBaseURL":" http://h/ ","userKey":"ABCD1234","serverKey":"WXYZ5678"})");
  auto loaded = loadState(path("state.json"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->APIBaseURL, " http://h/ ");
}

TEST_F(StateFileTest, LoadPassesFileSystemErrorsThrough) {
  auto missing = loadState(path("nope.json"));
  ASSERT_FALSE(missing);
  // Callers can tell a missing file from a damaged one by the errno, without reading the text.
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
  EXPECT_NE(missing.error().text().find(path("nope.json")), std::string::npos);

  // Only a regular file is read (file_io_test.cpp has the other kinds).
  std::filesystem::create_directory(path("dir.json"));
  auto directory = loadState(path("dir.json"));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(),
            path("dir.json") + ": not a regular file");
}

TEST(DefaultStatePathTest, FollowsTheConfigurationDirectoryRules) {
  struct Case {
    const char* home;
    const char* xdg;
    const char* want;
  };
  // XDG_CONFIG_HOME counts only when it is an absolute path; otherwise .config under HOME is used.
  // An empty HOME is treated like an unset one, and with neither usable the path is relative to
  // the working directory. Extra slashes at the end are not doubled in the result.
  const Case cases[] = {
      {"/home/u", "/cfg", "/cfg/haldrin-client/state.json"},
      {"/home/u", "/cfg//", "/cfg/haldrin-client/state.json"},
      {"/home/u", nullptr, "/home/u/.config/haldrin-client/state.json"},
      {"/home/u", "", "/home/u/.config/haldrin-client/state.json"},
      {"/home/u", "relative", "/home/u/.config/haldrin-client/state.json"},
      {"/home/u/", nullptr, "/home/u/.config/haldrin-client/state.json"},
      {nullptr, "/cfg", "/cfg/haldrin-client/state.json"},
      {nullptr, nullptr, "haldrin-client/state.json"},
      {"", "", "haldrin-client/state.json"},
      {nullptr, "relative", "haldrin-client/state.json"},
      // A blank but absolute-looking value is not possible; a blank one is
      // relative and falls back.
      {"/home/u", "  ", "/home/u/.config/haldrin-client/state.json"},
  };
  for (const auto& c : cases) {
    // Both variables are set up in each round, null meaning unset, so the environment of the test
    // run has no influence on the result.
    ScopedEnv home("HOME", c.home);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(defaultStatePath(), c.want)
        << (c.home ? c.home : "(unset)") << " " << (c.xdg ? c.xdg : "(unset)");
  }
}

} // namespace
} // namespace haldrin
