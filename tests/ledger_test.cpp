#include "ledger.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_util.h"

namespace haldrin {
namespace {

using test::fileMode;
using test::readFile;
using test::ScopedUmask;
using test::writeFile;
using ::testing::HasSubstr;

TEST(LedgerFormatTest, WritesOneLinePerEntryAndLeavesEmptyFilesOut) {
  Ledger ledger;
  ledger.files["/srv/git/.ssh/authorized_keys"] = {"ssh-ed25519 AAAA git"};
  ledger.files["/home/a/.ssh/authorized_keys"] = {
      "ssh-ed25519 BBBB a@x", "command=\"ls <x> & y\" ssh-rsa CCCC"};
  ledger.files["/home/empty/.ssh/authorized_keys"] = {};
  EXPECT_EQ(serializeLedger(ledger),
            "{\n"
            "  \"version\": 1,\n"
            "  \"files\": {\n"
            "    \"/home/a/.ssh/authorized_keys\": [\n"
            "      \"ssh-ed25519 BBBB a@x\",\n"
            "      \"command=\\\"ls \\u003cx\\u003e \\u0026 y\\\" ssh-rsa CCCC\"\n"
            "    ],\n"
            "    \"/srv/git/.ssh/authorized_keys\": [\n"
            "      \"ssh-ed25519 AAAA git\"\n"
            "    ]\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(serializeLedger(Ledger{}),
            "{\n  \"version\": 1,\n  \"files\": {}\n}\n");
}

TEST(LedgerFormatTest, ReadsBackWhatItWrites) {
  Ledger ledger;
  ledger.files["/k"] = {"a", "b c", "\xc3\xa9 \xe2\x80\xa8 x", "#"};
  ledger.files["/home/x/.ssh/authorized_keys"] = {"ssh-ed25519 AAAA"};
  auto back = parseLedger(serializeLedger(ledger));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, ledger);
  auto empty = parseLedger(serializeLedger(Ledger{}));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->files.empty());
}

// What the ledger says decides what may be deleted: anything that is not
// exactly what the program writes is refused, never read as far as it goes.
TEST(LedgerFormatTest, RefusesEverythingButItsOwnShape) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "parse error at line 1, column 1"},
      {"cut short", R"({"version": 1, "files": {"/k": ["a")",
       "parse error at line 1, column 36"},
      {"trailing garbage", R"({"version": 1, "files": {}} x)",
       "parse error at line 1, column 29"},
      {"not an object", R"([1])", "the ledger is not an object"},
      {"null", "null", "the ledger is not an object"},
      {"no version", R"({"files": {}})", "unsupported version"},
      {"another version", R"({"version": 2, "files": {}})",
       "unsupported version"},
      {"version as text", R"({"version": "1", "files": {}})",
       "unsupported version"},
      {"version as float", R"({"version": 1.0, "files": {}})",
       "unsupported version"},
      {"no files", R"({"version": 1})", "missing \"files\""},
      {"files as list", R"({"version": 1, "files": []})",
       "\"files\" is not an object"},
      {"unknown field", R"({"version": 1, "files": {}, "Files": {}})",
       "unknown field \"Files\""},
      {"repeated field", R"({"version": 1, "files": {}, "files": {}})",
       "name \"files\" appears twice in an object"},
      {"repeated path",
       R"({"version": 1, "files": {"/k": ["a"], "/k": ["b"]}})",
       "name \"/k\" appears twice in an object"},
      {"relative path", R"({"version": 1, "files": {"k": ["a"]}})",
       "path \"k\" is not absolute and clean"},
      {"unclean path", R"({"version": 1, "files": {"/a/../k": ["a"]}})",
       "path \"/a/../k\" is not absolute and clean"},
      {"trailing slash", R"({"version": 1, "files": {"/a/": ["a"]}})",
       "path \"/a/\" is not absolute and clean"},
      {"lines not a list", R"({"version": 1, "files": {"/k": "a"}})",
       "the lines of \"/k\" are not an array"},
      {"line not a string", R"({"version": 1, "files": {"/k": [1]}})",
       "a line of \"/k\" is not a string"},
      {"null line", R"({"version": 1, "files": {"/k": [null]}})",
       "a line of \"/k\" is not a string"},
      {"blank line", R"({"version": 1, "files": {"/k": [" "]}})",
       "a line of \"/k\" is blank, padded or holds a line break"},
      {"empty line", R"({"version": 1, "files": {"/k": [""]}})",
       "a line of \"/k\" is blank, padded or holds a line break"},
      {"padded line", R"({"version": 1, "files": {"/k": ["a\t"]}})",
       "a line of \"/k\" is blank, padded or holds a line break"},
      {"line with a line feed", R"({"version": 1, "files": {"/k": ["a\nb"]}})",
       "a line of \"/k\" is blank, padded or holds a line break"},
      {"line with a carriage return",
       R"({"version": 1, "files": {"/k": ["a\rb"]}})",
       "a line of \"/k\" is blank, padded or holds a line break"},
      {"repeated line", R"({"version": 1, "files": {"/k": ["a", "a"]}})",
       "a line of \"/k\" appears twice"},
  };
  for (const Case& c : cases) {
    auto ledger = parseLedger(c.text);
    ASSERT_FALSE(ledger) << c.name;
    EXPECT_THAT(ledger.error().text(), HasSubstr(c.error)) << c.name;
  }
}

TEST(LedgerFormatTest, SyntaxErrorsDoNotQuoteTheFile) {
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
  EXPECT_NE(ledgerPathFor("a"), ledgerPathFor("a.json"));
}

class LedgerFileTest : public test::TempDirTest {};

TEST_F(LedgerFileTest, MissingFileIsAnEmptyLedgerAndOtherFailuresAreErrors) {
  auto missing = loadLedger(path("none/state.json.ledger"));
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_TRUE(missing->files.empty());

  const std::string file = path("state.json.ledger");
  writeFile(file, R"({"version": 1, "files": {"/k": ["a", "a"]}})");
  auto broken = loadLedger(file);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(),
            file + ": broken ledger: a line of \"/k\" appears twice");

  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto directory = loadLedger(file);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), file + ": not a regular file");

  std::filesystem::remove(file);
  writeFile(file, "");
  std::filesystem::resize_file(file, std::uintmax_t{65} << 20);
  auto huge = loadLedger(file);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), file + ": larger than 64 MiB");
}

TEST_F(LedgerFileTest, SavesWithMode0600UnderAnyUmaskAndReadsItBack) {
  Ledger ledger;
  ledger.files["/home/a/.ssh/authorized_keys"] = {"ssh-ed25519 AAAA a"};
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    ScopedUmask umask(mask);
    const std::string file = path("state.json.ledger");
    ASSERT_TRUE(saveLedger(file, ledger));
    EXPECT_EQ(fileMode(file), 0600u) << std::oct << mask;
    auto back = loadLedger(file);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, ledger);
    ledger.files["/k" + std::to_string(mask)] = {"x"};
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".ledger."))
        << entry.path();
}

TEST_F(LedgerFileTest, FailedSaveKeepsTheOldLedger) {
  const std::string file = path("state.json.ledger");
  Ledger old;
  old.files["/k"] = {"a"};
  ASSERT_TRUE(saveLedger(file, old));
  // No directory to put the temporary file in.
  Ledger next;
  next.files["/k"] = {"b"};
  const Status st = saveLedger(path("gone/state.json.ledger"), next);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr(path("gone")));
  auto back = loadLedger(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, old);
}

} // namespace
} // namespace haldrin
