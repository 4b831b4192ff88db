/*
 * Follows a ledger along its whole way: serializeLedger turns it into text and parseLedger reads
 * it back, saveLedger and loadLedger carry that text to and from a file, and lockLedger keeps a
 * second run out meanwhile. A ledger maps paths to digests of lines. The format tests work on
 * strings alone, while the file and lock tests work in a temporary directory. Expected digests
 * come from lineDigest and digestsOf, so what is checked here is how digests are stored and
 * compared, not how they are computed.
 */
#include "ledger.h"

#include <fcntl.h>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file.h"
#include "authorized_keys.h"
#include "fingerprint.h"
#include "key_lines.h"
#include "test_util.h"

namespace haldrin {

// How a test failure shows a ledger: its version and its files.
void PrintTo(const Ledger& ledger, std::ostream* out) {
  *out << "version " << ledger.version << ", files "
       << ::testing::PrintToString(ledger.files);
}

namespace {

using test::digestsOf;
using test::fileMode;
using test::readFile;
using test::ScopedUmask;
using test::writeFile;
using ::testing::HasSubstr;
using Digests = std::vector<std::string>;

// Adds the quotes and escapes nothing, which is enough for digests: base64 text has neither quotes
// nor backslashes.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The expected text is spelled out whole, so a change of indentation, field order or final newline
// fails here. Entries come in path order, whatever the order they were added in: /srv/git is added
// first and written last, and the byte \xff sorts after the a of /home/a.
TEST(LedgerFormatTest, WritesOneEntryPerPathOfDigestsAndLeavesEmptyFilesOut) {
  Ledger ledger;
  ledger.files["/srv/git/.ssh/authorized_keys"] =
      digestsOf({"ssh-ed25519 AAAA git"});
  ledger.files["/home/a/.ssh/authorized_keys"] =
      digestsOf({"ssh-ed25519 BBBB a@x", "command=\"ls <x> & y\" ssh-rsa CCCC"});
  // An entry without digests is not written, so it would be gone after a round trip. The
  // round-trip tests therefore give each path at least one digest.
  ledger.files["/home/empty/.ssh/authorized_keys"] = {};
  // Not UTF-8: its bytes in base64, as JSON text cannot hold them.
  ledger.files["/home/\xff\xfe/k"] = digestsOf({"k"});
  // Taken from the ledger, as the text must list the digests in the order the ledger holds them.
  const Digests a = ledger.files["/home/a/.ssh/authorized_keys"];
  // The encoded path can be followed by hand: the ten bytes of /home/\xff\xfe/k are three groups
  // of three, L2hv, bWUv and //4v, and one byte over, which becomes aw with no padding after it.
  EXPECT_EQ(serializeLedger(ledger),
            "{\n"
            "  \"version\": 2,\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"/home/a/.ssh/authorized_keys\",\n"
            "      \"sha256\": [\n"
            "        " + quoted(a[0]) + ",\n"
            "        " + quoted(a[1]) + "\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"path_base64\": \"L2hvbWUv//4vaw\",\n"
            "      \"sha256\": [\n"
            "        " + quoted(lineDigest("k")) + "\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"/srv/git/.ssh/authorized_keys\",\n"
            "      \"sha256\": [\n"
            "        " + quoted(lineDigest("ssh-ed25519 AAAA git")) + "\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // No files still gives an empty array, because parseLedger refuses a document in which "files"
  // is missing.
  EXPECT_EQ(serializeLedger(Ledger{}),
            "{\n  \"version\": 2,\n  \"files\": []\n}\n");
}

// Whatever bytes a path holds, it comes back as it was; a JSON string
// holds it exactly when it is valid UTF-8, which the JSON writer would
// otherwise refuse.
TEST(LedgerFormatTest, ReadsBackWhatItWritesWhateverBytesThePathsHold) {
  struct Case {
    std::string path;
    bool utf8;
  };
  // The rows meet at the edges of UTF-8. /max/ ends in U+10FFFF, the last code point there is, and
  // /too-high/ in the bytes that would be U+110000. The other false rows hold a byte with no valid
  // continuation, a surrogate, a slash in two bytes where one is enough, and a sequence that stops
  // early. The control row is valid UTF-8 and has to survive by JSON escapes alone.
  const Case cases[] = {
      {"/home/x/.ssh/authorized_keys", true},
      {"/k", true},
      {"/h\xc3\xa9/\xe2\x80\xa8/\xf0\x9f\x94\x91", true},
      {"/max/\xf4\x8f\xbf\xbf", true},
      {"/control/\n\t\x01\x7f/\"\\", true},
      {"/latin1/\xe9t\xe9", false},
      {"/lone/\xff", false},
      {"/surrogate/\xed\xa0\x80", false},
      {"/overlong/\xc0\xaf", false},
      {"/too-high/\xf4\x90\x80\x80", false},
      {"/cut/\xe2\x80", false},
  };
  Ledger all;
  for (const Case& c : cases) {
    Ledger one;
    one.files[c.path] = digestsOf({"a", "b c", c.path});
    all.files[c.path] = one.files[c.path];
    const std::string text = serializeLedger(one);
    // Both sides are booleans, so the test fails in both directions: when a path that needs base64
    // is written as text, and when a UTF-8 path is encoded without need.
    EXPECT_EQ(text.find("\"path_base64\"") == std::string::npos, c.utf8)
        << ::testing::PrintToString(c.path);
    auto back = parseLedger(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, one) << ::testing::PrintToString(c.path);
  }
  // All paths go through once more in one ledger, since single entries cannot show that "path" and
  // "path_base64" entries may stand side by side in one array.
  auto back = parseLedger(serializeLedger(all));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, all);
  auto empty = parseLedger(serializeLedger(Ledger{}));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, Ledger{});
}

// The format before: the lines themselves, read as their digests.
TEST(LedgerFormatTest, ReadsTheLinesOfVersion1AsTheirDigests) {
  auto ledger = parseLedger(
      "{\n  \"version\": 1,\n  \"files\": {\n"
      "    \"/home/a/.ssh/authorized_keys\": [\n"
      "      \"ssh-ed25519 BBBB a@x\",\n"
      "      \"command=\\\"ls \\u003cx\\u003e \\u0026 y\\\" ssh-rsa CCCC\"\n"
      "    ],\n"
      "    \"/k\": []\n"
      "  }\n}\n");
  ASSERT_TRUE(ledger) << ledger.error().text();
  // Reading does not raise the version to 2, so a caller can still tell which format the file had.
  EXPECT_EQ(ledger->version, 1);
  Ledger want;
  want.version = 1;
  want.files["/home/a/.ssh/authorized_keys"] =
      digestsOf({"ssh-ed25519 BBBB a@x", "command=\"ls <x> & y\" ssh-rsa CCCC"});
  // An empty list that is read stays as an entry, although one is left out in writing.
  want.files["/k"] = {};
  EXPECT_EQ(*ledger, want);
}

// What the ledger says decides what may be deleted: anything that is not
// exactly what the program writes (or wrote before) is refused, never read
// as far as it goes.
TEST(LedgerFormatTest, RefusesEverythingButItsOwnShape) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // A well-formed digest for the cases to spoil. The 32 bytes of a SHA-256 take 43 characters, so
  // padding makes 44 and substr(1) leaves 42. The last character carries only 4 bits of the digest
  // and its low two bits must be zero: A has them so, B does not. That is why the case in another
  // alphabet ends in A, leaving the dashes as its only fault.
  const std::string d = lineDigest("k");
  // A version 2 document whose one entry is `entry`.
  auto entry = [](const std::string& fields) {
    // Only the braces around the fields are added here, so a case can leave a field out or give it
    // twice.
    return R"({"version": 2, "files": [{)" + fields + "}]}";
  };
  // The encoded paths decode by hand. L/8 is the bytes 2f ff, a slash and a byte that is not
  // UTF-8. L/9 gives the same two bytes but leaves 01 in the two bits over, so one path would have
  // two spellings. L/8v adds a slash at the end and is refused as a path, after decoding. L2v/L
  // has one character over, whose 6 bits cannot make a byte.
  const Case cases[] = {
      {"empty", "", "parse error at line 1, column 1"},
      {"cut short", R"({"version": 1, "files": {"/k": ["a")",
       "parse error at line 1, column 36"},
      {"trailing garbage", R"({"version": 2, "files": []} x)",
       "parse error at line 1, column 29"},
      {"not an object", R"([1])", "the ledger is not an object"},
      {"null", "null", "the ledger is not an object"},
      {"no version", R"({"files": []})", "unsupported version"},
      {"a later version", R"({"version": 3, "files": []})",
       "unsupported version"},
      {"version as text", R"({"version": "2", "files": []})",
       "unsupported version"},
      {"version as float", R"({"version": 2.0, "files": []})",
       "unsupported version"},
      {"no files", R"({"version": 2})", "missing \"files\""},
      {"unknown field", R"({"version": 2, "files": [], "Files": []})",
       "unknown field \"Files\""},
      {"repeated field", R"({"version": 2, "files": [], "files": []})",
       "name \"files\" appears twice in an object"},
      {"deeper than a ledger goes",
       R"({"version": 2, "files": [{"path": "/k", "sha256": [[")" + d +
           R"("]]}]})",
       "nested deeper than the 4 levels of a ledger"},
      // Version 2.
      {"files as an object", R"({"version": 2, "files": {}})",
       "\"files\" is not an array"},
      {"entry not an object", R"({"version": 2, "files": [[]]})",
       "a file entry is not an object"},
      {"unknown field in an entry",
       entry(R"("path": "/k", "sha256": [], "lines": [])"),
       "unknown field \"lines\" in a file entry"},
      {"repeated field in an entry",
       entry(R"("path": "/k", "path": "/j", "sha256": [])"),
       "name \"path\" appears twice in an object"},
      {"no path", entry(R"("sha256": [])"), "a file entry has no path"},
      {"two paths",
       entry(R"("path": "/k", "path_base64": "L2v/", "sha256": [])"),
       "a file entry has both \"path\" and \"path_base64\""},
      {"path not a string", entry(R"("path": 1, "sha256": [])"),
       "a path is not a string"},
      {"encoded path not a string", entry(R"("path_base64": [], "sha256": [])"),
       "a path is not a string"},
      {"encoded path padded", entry(R"("path_base64": "L/8=", "sha256": [])"),
       "path_base64 \"L/8=\" is not base64 without padding"},
      {"encoded path of another alphabet",
       entry(R"("path_base64": "L2v_", "sha256": [])"),
       "path_base64 \"L2v_\" is not base64 without padding"},
      {"encoded path of an impossible length",
       entry(R"("path_base64": "L2v/L", "sha256": [])"),
       "path_base64 \"L2v/L\" is not base64 without padding"},
      {"encoded path with bits left over",
       entry(R"("path_base64": "L/9", "sha256": [])"),
       "path_base64 \"L/9\" is not base64 without padding"},
      {"encoded path that is UTF-8",
       entry(R"("path_base64": "L2hvbWU", "sha256": [])"),
       "path_base64 \"L2hvbWU\" is valid UTF-8, which is written as \"path\""},
      {"relative path", entry(R"("path": "k", "sha256": [])"),
       "path \"k\" is not absolute and clean"},
      {"unclean encoded path", entry(R"("path_base64": "L/8v", "sha256": [])"),
       "path \"/\xff/\" is not absolute and clean"},
      {"repeated path",
       R"({"version": 2, "files": [{"path": "/k", "sha256": []},)"
       R"( {"path": "/k", "sha256": []}]})",
       "path \"/k\" appears twice"},
      {"repeated encoded path",
       R"({"version": 2, "files": [{"path_base64": "L/8", "sha256": []},)"
       R"( {"path_base64": "L/8", "sha256": []}]})",
       "path \"/\xff\" appears twice"},
      {"no digests", entry(R"("path": "/k")"), "missing \"sha256\" for \"/k\""},
      {"digests not a list", entry(R"("path": "/k", "sha256": {})"),
       "the digests of \"/k\" are not an array"},
      {"digest not a string", entry(R"("path": "/k", "sha256": [null])"),
       "a digest of \"/k\" is not a string"},
      {"a line instead of a digest",
       entry(R"("path": "/k", "sha256": ["ssh-ed25519 AAAA"])"),
       "a digest of \"/k\" is not an unpadded base64 SHA-256"},
      {"digest padded",
       entry(R"("path": "/k", "sha256": [")" + d + R"(="])"),
       "a digest of \"/k\" is not an unpadded base64 SHA-256"},
      {"digest cut short",
       entry(R"("path": "/k", "sha256": [")" + d.substr(1) + R"("])"),
       "a digest of \"/k\" is not an unpadded base64 SHA-256"},
      {"digest with bits left over",
       entry(R"("path": "/k", "sha256": [")" + d.substr(0, 42) + R"(B"])"),
       "a digest of \"/k\" is not an unpadded base64 SHA-256"},
      {"digest in another alphabet",
       entry(R"("path": "/k", "sha256": [")" + std::string(42, '-') +
             R"(A"])"),
       "a digest of \"/k\" is not an unpadded base64 SHA-256"},
      {"repeated digest",
       entry(R"("path": "/k", "sha256": [")" + d + R"(", ")" + d + R"("])"),
       "a digest of \"/k\" appears twice"},
      // Version 1.
      {"version 1 files as a list", R"({"version": 1, "files": []})",
       "\"files\" is not an object"},
      {"version 1 repeated path",
       R"({"version": 1, "files": {"/k": ["a"], "/k": ["b"]}})",
       "name \"/k\" appears twice in an object"},
      {"version 1 relative path", R"({"version": 1, "files": {"k": ["a"]}})",
       "path \"k\" is not absolute and clean"},
      {"version 1 unclean path",
       R"({"version": 1, "files": {"/a/../k": ["a"]}})",
       "path \"/a/../k\" is not absolute and clean"},
      {"version 1 trailing slash", R"({"version": 1, "files": {"/a/": ["a"]}})",
       "path \"/a/\" is not absolute and clean"},
      {"version 1 lines not a list", R"({"version": 1, "files": {"/k": "a"}})",
       "the lines of \"/k\" are not an array"},
      {"version 1 line not a string",
       R"({"version": 1, "files": {"/k": [1]}})",
       "a line of \"/k\" is not a string"},
      {"version 1 line nested too deep",
       R"({"version": 1, "files": {"/k": [["a"]]}})",
       "a line of \"/k\" is not a string"},
      {"version 1 blank line", R"({"version": 1, "files": {"/k": [" "]}})",
       "a line of \"/k\" is blank, padded or holds a line break"},
      {"version 1 empty line", R"({"version": 1, "files": {"/k": [""]}})",
       "a line of \"/k\" is blank, padded or holds a line break"},
      {"version 1 padded line", R"({"version": 1, "files": {"/k": ["a\t"]}})",
       "a line of \"/k\" is blank, padded or holds a line break"},
      {"version 1 line with a line feed",
       R"({"version": 1, "files": {"/k": ["a\nb"]}})",
       "a line of \"/k\" is blank, padded or holds a line break"},
      {"version 1 line with a carriage return",
       R"({"version": 1, "files": {"/k": ["a\rb"]}})",
       "a line of \"/k\" is blank, padded or holds a line break"},
      {"version 1 repeated line",
       R"({"version": 1, "files": {"/k": ["a", "a"]}})",
       "a line of \"/k\" appears twice"},
  };
  for (const Case& c : cases) {
    auto ledger = parseLedger(c.text);
    ASSERT_FALSE(ledger) << c.name;
    // A substring is enough to pin where a syntax error is found: the text cut short has 35 bytes
    // and fails at column 36, just past its end, and the x behind a whole document is at column
    // 29.
    EXPECT_THAT(ledger.error().text(), HasSubstr(c.error)) << c.name;
  }
}

// A file of brackets is refused as soon as it goes deeper than a ledger
// does, rather than built into a document of millions of levels first.
TEST(LedgerFormatTest, RefusesDeepNestingAsSoonAsItGoesTooDeep) {
  constexpr std::size_t kBytes = std::size_t{32} << 20;
  auto repeated = [](std::string_view unit) {
    std::string out(unit);
    // Doubling keeps the text made of whole units and needs few rounds: 25 for the single bracket.
    // Longer units overshoot, the five bytes of {"a": to 40 MiB.
    while (out.size() < kBytes)
      out += out;
    return out;
  };
  // The four levels are the document, "files", an entry and its "sha256". In the third text the
  // first repeated bracket is therefore level 4 and the second is refused. Version 1 has no entry
  // level: its list is level 3, the object in it level 4, and the next bracket is too deep. None
  // of the texts is ever closed, so reading on to the end would give a parse error instead of the
  // one expected.
  const std::string cases[] = {
      repeated("["),
      repeated("{\"a\":"),
      R"({"version": 2, "files": [{"path": "/k", "sha256": )" + repeated("["),
      R"({"version": 1, "files": {"/k": )" + repeated("[{\"x\": "),
  };
  for (const std::string& text : cases) {
    auto ledger = parseLedger(text);
    // Only the start of the text is shown on failure, not its 32 MiB or more.
    ASSERT_FALSE(ledger) << text.substr(0, 60);
    EXPECT_EQ(ledger.error().text(),
              "nested deeper than the 4 levels of a ledger")
        << text.substr(0, 60);
  }
}

TEST(LedgerFormatTest, SyntaxErrorsDoNotQuoteTheFile) {
  // The string is never closed and holds a raw control byte, which JSON forbids, so parsing stops
  // in the middle of the line. An error that quoted the token being read would carry the line's
  // text into the message. The \x1b stands in a literal of its own because a raw string would keep
  // it as four characters.
  const std::string text =
      R"({"version": 1, "files": {"/k": ["ssh-ed25519 SECRETISH)" "\x1b";
  auto ledger = parseLedger(text);
  ASSERT_FALSE(ledger);
  EXPECT_THAT(ledger.error().text(), HasSubstr("parse error at line 1"));
  EXPECT_EQ(ledger.error().text().find("SECRETISH"), std::string::npos)
      << ledger.error().text();
}

TEST(LedgerPathTest, EachStateFileHasItsOwn) {
  EXPECT_EQ(ledgerPathFor("/home/a/.config/haldrin-client/state.json"),
            "/home/a/.config/haldrin-client/state.json.ledger");
  EXPECT_EQ(ledgerPathFor("state"), "state.ledger");
  // Replacing the extension instead of appending to the name would give both of these a.ledger,
  // and two state files would share one record.
  EXPECT_NE(ledgerPathFor("a"), ledgerPathFor("a.json"));
}

class LedgerFileTest : public test::TempDirTest {};

TEST_F(LedgerFileTest, AMissingFileIsAnEmptyLedger) {
  // The directory none does not exist either. Only absence counts as empty: a file that is there
  // but cannot be used is an error, as the next test shows.
  auto missing = loadLedger(path("none/state.json.ledger"));
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(*missing, Ledger{});
}

// A ledger that is refused as it stands says how to go on; a foreign or
// writable one is refused before it is looked at in any other way.
TEST_F(LedgerFileTest, RefusesABrokenForeignOrWritableFileAndSaysHowToGoOn) {
  const std::string file = path("state.json.ledger");
  const std::string valid = serializeLedger(Ledger{});
  const uid_t me = ::geteuid();
  const uid_t other = 65534;
  struct Case {
    const char* name;
    std::string content; // empty: a directory
    std::uintmax_t size; // grown to this many bytes, when larger
    mode_t mode;
    uid_t owner;
    std::string error;
  };
  // The last two rows each break two rules and expect the owner's error, which fixes the order of
  // the checks: the owner comes before the file type and before the size.
  const std::vector<Case> cases = {
      {"broken", R"({"version": 2, "files": [], "x": 1})", 0, 0600, me,
       ": broken ledger: unknown field \"x\""},
      {"a directory", "", 0, 0700, me, ": not a regular file"},
      // One byte past the program's limit, which is the one its error
      // names.
      {"too large", valid, kMaxLedgerBytes + 1, 0600, me,
       ": larger than 64 MiB"},
      {"writable by its group", valid, 0, 0620, me, ": writable by others"},
      {"writable by all", valid, 0, 0602, me, ": writable by others"},
      {"another's", valid, 0, 0600, other,
       ": owned by uid " + std::to_string(other)},
      {"another's directory", "", 0, 0700, other,
       ": owned by uid " + std::to_string(other)},
      {"another's and too large", valid, std::uintmax_t{65} << 20, 0600, other,
       ": owned by uid " + std::to_string(other)},
  };
  for (const Case& c : cases) {
    // Only root may give a file to another user, so for anyone else the chown below would fail and
    // end the test. The other rows are still tried.
    if (c.owner != me && me != 0) {
      std::cout << "not root: \"" << c.name << "\" is not tried\n";
      continue;
    }
    // The cases share one path, which is a file in some and a directory in others, so whatever the
    // last case left has to go first.
    std::filesystem::remove_all(file);
    if (c.content.empty()) {
      std::filesystem::create_directory(file);
    } else {
      writeFile(file, c.content);
      // Growing a file fills it with zero bytes, which are not JSON. Since the expected error is
      // about the size, the size has to be checked before the content is parsed.
      if (c.size > c.content.size())
        std::filesystem::resize_file(file, c.size);
    }
    // The mode is set after creation because the umask could take the write bits out of 0620 or
    // 0602, and those files would then be accepted.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    // A group of -1 leaves the group as it is, and for the cases owned by me the call changes
    // nothing.
    ASSERT_EQ(::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    auto ledger = loadLedger(file);
    ASSERT_FALSE(ledger) << c.name;
    EXPECT_EQ(ledger.error().text(),
              file + c.error + std::string(kLedgerRecovery))
        << c.name;
  }
}

TEST_F(LedgerFileTest, SavesWithMode0600UnderAnyUmaskAndReadsItBack) {
  Ledger ledger;
  ledger.files["/home/a/.ssh/authorized_keys"] =
      digestsOf({"ssh-ed25519 AAAA a"});
  // With a umask of 0 nothing is masked out, so 0600 has to be asked for outright. The file is the
  // same in each round, so the second and third saves replace an existing ledger.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    ScopedUmask umask(mask);
    const std::string file = path("state.json.ledger");
    ASSERT_TRUE(saveLedger(file, ledger));
    EXPECT_EQ(fileMode(file), 0600u) << std::oct << mask;
    auto back = loadLedger(file);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, ledger);
    // Gives the next round something new to save; otherwise a save that did nothing once the file
    // existed would pass. The mask is printed in decimal, so 022 adds /k18.
    ledger.files["/k" + std::to_string(mask)] = digestsOf({"x"});
  }
  // A name that starts with .ledger. would be a temporary file left behind by a save. The ledger
  // itself, state.json.ledger, only ends that way.
  for (const auto& entry : std::filesystem::directory_iterator(dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".ledger."))
        << entry.path();
}

TEST_F(LedgerFileTest, FailedSaveKeepsTheOldLedger) {
  const std::string file = path("state.json.ledger");
  Ledger old;
  old.files["/k"] = digestsOf({"a"});
  ASSERT_TRUE(saveLedger(file, old));
  // No directory to put the temporary file in.
  Ledger next;
  next.files["/k"] = digestsOf({"b"});
  const Status st = saveLedger(path("gone/state.json.ledger"), next);
  ASSERT_FALSE(st);
  // Only the directory is looked for, so it does not matter whether the error names the ledger or
  // a temporary file beside it.
  EXPECT_THAT(st.error().text(), HasSubstr(path("gone")));
  auto back = loadLedger(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, old);
}

// The writer and the reader share one limit: a ledger of exactly the limit
// is written and read back, and one byte more is neither written (the old
// file stays) nor read. A limit of 1 MiB rather than the program's 64 MiB:
// the same code on both sides, without writing and parsing 64 MiB, which
// takes a sanitizer build minutes on a busy machine.
TEST_F(LedgerFileTest, TheLargestLedgerItWritesIsOneItReads) {
  const std::string file = path("state.json.ledger");
  const LedgerLimits limits{.maxBytes = std::size_t{1} << 20};
  // One digest, made exact by the length of its path, whose every added
  // ASCII byte adds one byte to the text: a long path rather than many
  // digests.
  Ledger ledger;
  ledger.files["/f"].push_back(lineDigest("0"));
  // The size with the two-byte path /f, from which the lengths below are reckoned.
  const std::size_t size = serializeLedger(ledger).size();
  ASSERT_LT(size, limits.maxBytes);
  auto setPathLength = [&ledger](std::size_t length) {
    // A key inside a map cannot be changed. Taking the node out allows it and keeps the digests in
    // place; begin() is the right node because the ledger has just this one entry.
    auto entry = ledger.files.extract(ledger.files.begin());
    entry.key() = "/" + std::string(length - 1, 'f');
    ledger.files.insert(std::move(entry));
  };

  // The text grows by the path length minus 2. If size were 200, the length would be 1048378,
  // which adds 1048376 bytes and gives 1048576, exactly the limit.
  setPathLength(2 + limits.maxBytes - size);
  ASSERT_TRUE(saveLedger(file, ledger, limits));
  EXPECT_EQ(std::filesystem::file_size(file), limits.maxBytes);
  {
    auto back = loadLedger(file, limits);
    ASSERT_TRUE(back) << back.error().text();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both ledgers on failure, each with
    // a path of about 1 MiB.
    EXPECT_TRUE(*back == ledger);
  }

  const std::string before = readFile(file);
  // One byte longer than the path that just fitted, so the text is 1048577 bytes.
  setPathLength(3 + limits.maxBytes - size);
  const Status refused = saveLedger(file, ledger, limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            file + ": cannot record the lines this run adds: the ledger "
                   "would be 1048577 bytes, more than the 1048576 bytes "
                   "(1 MiB) it may hold" +
                std::string(kLedgerRecovery));
  EXPECT_TRUE(readFile(file) == before);
  // Without the parentheses for a limit that is no whole number of MiB.
  const Result<std::string> odd =
      ledgerTextToSave(file, ledger, {.maxBytes = limits.maxBytes - 1});
  ASSERT_FALSE(odd);
  // The ledger is still the one of 1048577 bytes, now two over the limit given.
  EXPECT_EQ(odd.error().text(),
            file + ": cannot record the lines this run adds: the ledger "
                   "would be 1048577 bytes, more than the 1048575 bytes it "
                   "may hold" +
                std::string(kLedgerRecovery));

  // Valid JSON still, one byte too long to be read.
  writeFile(file, before + "\n");
  // The file was put there directly, as saveLedger would refuse to write it. White space after the
  // document is allowed in JSON, so only the size check can turn this file away.
  auto unread = loadLedger(file, limits);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(),
            file + ": larger than 1 MiB" + std::string(kLedgerRecovery));
}

class LedgerLockTest : public test::TempDirTest {
protected:
  std::string statePath() const { return path("state.json"); }
  void SetUp() override {
    TempDirTest::SetUp();
    writeFile(statePath(), "{}");
  }
  // Expired by the time it is looked at, so lockLedger cannot wait: it takes a free lock at once
  // or fails at once.
  static Deadline passed() { return Deadline::after(std::chrono::seconds(0)); }
};

TEST_F(LedgerLockTest, OneRunAtATimeUntilTheDeadline) {
  const std::string lockPath = path(".state.json.haldrin-client-lock");
  Result<UniqueFd> held = lockLedger(statePath(), test::runDeadline());
  ASSERT_TRUE(held) << held.error().text();
  // The second attempt comes from the same process, so the lock must belong to the open file, as
  // one from flock does. A classic fcntl lock would simply be granted again to the process that
  // has it.
  const auto second = lockLedger(statePath(), passed());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "lock " + lockPath +
                ": still held by another writer when the run deadline passed");
  ASSERT_TRUE(held->close(statePath()));
  // Closing the descriptor released the lock. That an expired deadline still gets it shows that
  // the deadline limits the waiting only and never turns down a free lock.
  EXPECT_TRUE(lockLedger(statePath(), passed()));
  // The lock file stays, the run's alone.
  EXPECT_EQ(test::fileMode(lockPath), 0600u);

  // Without a directory there is nowhere to put the lock file, and the caller must be able to tell
  // that from a lock held by another run: ENOENT comes back at once.
  const auto missing = lockLedger(path("none/state.json"), passed());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
}

// A lock on the ledger itself would be left behind on the file that a save
// renames away; a lock on the state file or its directory could be held by
// any account that may open them, for as long as it likes; and a lock that
// authorized_keys's writer takes too would make a run wait for itself when
// authorized_keys is beside the state file.
TEST_F(LedgerLockTest, HoldsAcrossASaveAndLeavesEverythingElseFree) {
  // What anyone who may open them could hold: the state file, the
  // directory, the ledger.
  writeFile(ledgerPathFor(statePath()), serializeLedger(Ledger{}));
  // Keeps the descriptors, and with them the locks, until the test ends; closing one would free
  // its lock and the checks below would prove nothing.
  std::vector<UniqueFd> others;
  for (const std::string& other :
       {statePath(), dir().string(), ledgerPathFor(statePath())}) {
    // Read access is enough for flock, even for an exclusive lock, and it is the only way to open
    // a directory.
    others.emplace_back(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(others.back()) << other;
    ASSERT_EQ(::flock(others.back().get(), LOCK_EX | LOCK_NB), 0) << other;
  }

  Result<UniqueFd> held = lockLedger(statePath(), passed());
  ASSERT_TRUE(held) << held.error().text();
  Ledger ledger;
  ledger.files["/k"] = digestsOf({"a"});
  // The first save replaces the ledger that is locked above, the second replaces the file the
  // first one made. The run's lock has to outlast both, which the failed attempt after them shows.
  ASSERT_TRUE(saveLedger(ledgerPathFor(statePath()), ledger));
  ASSERT_TRUE(saveLedger(ledgerPathFor(statePath()), Ledger{}));
  EXPECT_FALSE(lockLedger(statePath(), passed()));

  // With an expired deadline this fails at once if it needs a lock that is already held, be it the
  // run's lock or the one on the directory that both files are in.
  const auto written =
      writeAuthorizedKeys(path("authorized_keys"), {"k1"}, passed());
  EXPECT_TRUE(written) << written.error().text();
}

} // namespace
} // namespace haldrin
