#include "line_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "test_util.h"

namespace haldrin {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using test::writeFile;

TEST(LineListTest, TrimsDropsBlanksAndRepeatsKeepingFirstPlace) {
  struct Case {
    LineList first;
    LineList second;
    LineList want;
  };
  const Case cases[] = {
      {{"a", "", "a"}, {"b", "a"}, {"a", "b"}},
      {{}, {}, {}},
      {{"", " ", "\r", "\u3000"}, {"\t\n"}, {}},
      {{" a\r", "a", "\tb  "}, {"\u00a0a\u2028", "c"}, {"a", "b", "c"}},
      // Byte-for-byte: letter case and inner white space matter.
      {{"A", "a"}, {"a  b", "a b"}, {"A", "a", "a  b", "a b"}},
      // Only the second list repeats itself.
      {{"k1"}, {"k2", " k2 ", "k1"}, {"k1", "k2"}},
      {{"\ufeffk", "k"}, {}, {"\ufeffk", "k"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mergeUniqueLines(c.first, c.second), c.want);
    LineList all = c.first;
    all.insert(all.end(), c.second.begin(), c.second.end());
    EXPECT_EQ(uniqueStrings(all), c.want);
    // The same walk over views, whose bytes stay where they are.
    KeyList keys(all);
    const std::vector<std::string_view> held(keys.begin(), keys.end());
    const KeyList unique = uniqueKeys(std::move(keys));
    EXPECT_EQ(unique, c.want);
    for (std::string_view key : unique)
      EXPECT_TRUE(std::ranges::any_of(held, [key](std::string_view k) {
        return key.data() >= k.data() &&
               key.data() + key.size() <= k.data() + k.size();
      })) << key;
  }
}

// Many short and long entries, so that any entry of the seen-set that does
// not outlive the growth of the result would show (and ASan would catch it).
TEST(LineListTest, MatchesAPlainWalkOnALargeList) {
  LineList first, second;
  for (int i = 0; i < 3000; ++i) {
    const std::string tail = i % 3 == 0 ? std::string(40, 'x') : "";
    first.push_back(" k" + std::to_string(i % 700) + tail + "\r");
    second.push_back("k" + std::to_string((i * 7) % 1500) + tail);
  }
  LineList want;
  std::unordered_set<std::string> seen;
  for (const LineList* l : {&first, &second})
    for (const std::string& s : *l) {
      std::string t = s;
      while (!t.empty() && (t.front() == ' ' || t.back() == '\r'))
        t = t.front() == ' ' ? t.substr(1) : t.substr(0, t.size() - 1);
      if (!t.empty() && seen.insert(t).second)
        want.push_back(t);
    }
  EXPECT_EQ(mergeUniqueLines(first, second), want);
}

TEST(LineListTest, SplitsAtLineFeedsOnly) {
  struct Case {
    std::string text;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {"\n\n", {}},
      {"a", {"a"}},
      {"a\n\n\n", {"a"}},
      {"\na\n\nb", {"", "a", "", "b"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {" \n\t", {" ", "\t"}},
      {"a\0b\nc"s, {"a\0b"sv, "c"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> lines = splitLines(c.text);
    EXPECT_EQ(lines, c.want) << testing::PrintToString(c.text);
    // Views into the text itself, not copies.
    for (const std::string_view line : lines)
      EXPECT_TRUE(line.data() >= c.text.data() &&
                  line.data() + line.size() <= c.text.data() + c.text.size())
          << testing::PrintToString(c.text);
  }
}

TEST(LineListTest, MergesLinesAndKeysInTheTextsOwnBuffer) {
  const std::string longKey = std::string(300, 'x') + " long";
  struct Case {
    const char* name;
    std::string text;
    LineList keys;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", "", {}, ""},
      {"blanks only", "\n \n\t\r\n", {"", " \u3000"}, ""},
      {"keys into nothing", "", {" k1", "k2\r", "k1"}, "k1\nk2\n"},
      {"repeats and blanks", "a\n\na\n", {"b", "a"}, "a\nb\n"},
      {"CRLF becomes LF", "k1\r\nk2\r\n", {"k2"}, "k1\nk2\n"},
      {"no final line feed", "k1", {}, "k1\n"},
      {"trimmed lines move down over dropped ones",
       "  k1  \n\n k1\n\t" + longKey + "\r\nk2",
       {"k3", longKey},
       "k1\n" + longKey + "\nk2\nk3\n"},
      {"a key with a line feed is one entry", "a\nb\n", {"a\nb"},
       "a\nb\na\nb\n"},
      {"byte-order mark stays", "\xef\xbb\xbfk1\n", {"k1"},
       "\xef\xbb\xbfk1\nk1\n"},
  };
  for (const Case& c : cases) {
    // As it comes: no room in the buffer, which is enlarged first.
    EXPECT_EQ(mergeLinesInto(c.text, KeyList(c.keys)), c.want) << c.name;
    // Keys as a sync has them: cleaned, with the hashes of that walk kept
    // for the merge to use.
    const KeyList cleaned = uniqueKeys(KeyList(c.keys));
    EXPECT_EQ(cleaned.hashes().size(), cleaned.size()) << c.name;
    EXPECT_EQ(mergeLinesInto(c.text, cleaned), c.want) << c.name;

    // With room for a line feed and every key with a line feed, as
    // readMergedLines reads a file: the result is built where the text is.
    std::size_t room = 1;
    for (const std::string& key : c.keys)
      room += key.size() + 1;
    std::string roomy = c.text;
    roomy.reserve(std::max<std::size_t>(64, c.text.size() + room));
    const char* const buffer = roomy.data();
    const std::string merged = mergeLinesInto(std::move(roomy), KeyList(c.keys));
    EXPECT_EQ(merged, c.want) << c.name;
    EXPECT_EQ(merged.data(), buffer) << c.name;
  }
}

class LineListFileTest : public test::TempDirTest {};

TEST_F(LineListFileTest, ReadsLinesOrNothingForAMissingFile) {
  struct Case {
    std::string content;
    LineList want;
  };
  const Case cases[] = {
      {"", {}},
      {"\n\n\n", {}},
      {"k1\r\nk2\r\n\r\n", {"k1", "k2"}},
      {"k1\nk1\n\nk2", {"k1", "k2"}},
      {"\xef\xbb\xbfk1\n", {"\xef\xbb\xbfk1"}},
  };
  const std::string file = path("authorized_keys");
  for (const Case& c : cases) {
    writeFile(file, c.content);
    Result<LineList> lines = readLinesIfExists(file);
    ASSERT_TRUE(lines) << lines.error().text();
    EXPECT_EQ(*lines, c.want) << testing::PrintToString(c.content);
  }

  for (const std::string& missing : {path("missing"), path("no/such/file")}) {
    Result<LineList> lines = readLinesIfExists(missing);
    ASSERT_TRUE(lines) << lines.error().text();
    EXPECT_TRUE(lines->empty());
  }
  // A dangling link names a file that does not exist either.
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  Result<LineList> lines = readLinesIfExists(path("dangling"));
  ASSERT_TRUE(lines) << lines.error().text();
  EXPECT_TRUE(lines->empty());
}

TEST_F(LineListFileTest, ReadErrorsOtherThanNotFoundNameThePath) {
  const std::string file = path("file");
  writeFile(file, "k\n");
  const std::string d = path("dir");
  ASSERT_TRUE(std::filesystem::create_directory(d));
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {d, d + ": not a regular file"},
      {file + "/authorized_keys",
       "open " + file + "/authorized_keys: " + std::strerror(ENOTDIR)},
  };
  for (const Case& c : cases) {
    Result<LineList> lines = readLinesIfExists(c.path);
    ASSERT_FALSE(lines) << c.path;
    EXPECT_EQ(lines.error().text(), c.want);
    Result<MergedLines> merged = readMergedLines(c.path, {"k"});
    ASSERT_FALSE(merged) << c.path;
    EXPECT_EQ(merged.error().text(), c.want);
  }
}

TEST_F(LineListFileTest, ReadMergedLinesIsTheMergeOfTheFilesText) {
  struct Case {
    std::optional<std::string> content; // nullopt: no file
    LineList keys;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, {}, ""},
      {std::nullopt, {" k1", "k1", "k2"}, "k1\nk2\n"},
      {"", {"k1"}, "k1\n"},
      {"\n\n", {}, ""},
      {"k1\r\nk2\r\n\r\n", {"k2", "k3"}, "k1\nk2\nk3\n"},
      {"k1\nk1\n\nk2", {}, "k1\nk2\n"},
      {"\xef\xbb\xbfk1\n", {"k1"}, "\xef\xbb\xbfk1\nk1\n"},
  };
  const std::string file = path("authorized_keys");
  for (const Case& c : cases) {
    std::filesystem::remove(file);
    if (c.content)
      writeFile(file, *c.content);
    const std::string shown =
        c.content ? testing::PrintToString(*c.content) : "(no file)";
    Result<MergedLines> merged = readMergedLines(file, KeyList(c.keys));
    ASSERT_TRUE(merged) << shown << ": " << merged.error().text();
    EXPECT_EQ(merged->text, c.want) << shown;
    EXPECT_EQ(merged->text, mergeLinesInto(c.content.value_or(""), KeyList(c.keys)))
        << shown;
    // The status of the file that was read, or none for no file.
    ASSERT_EQ(merged->file.has_value(), c.content.has_value()) << shown;
    if (c.content) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(merged->file->st_ino, st.st_ino) << shown;
      EXPECT_EQ(static_cast<std::size_t>(merged->file->st_size),
                c.content->size()) << shown;
    }
  }

  // Through a link, and a dangling link as a missing file.
  writeFile(path("target"), "k0\n");
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  Result<MergedLines> linked = readMergedLines(path("link"), {"k1"});
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(linked->text, "k0\nk1\n");
  ASSERT_TRUE(linked->file.has_value());
  EXPECT_TRUE(S_ISREG(linked->file->st_mode)) << "the link's target";
  Result<MergedLines> dangling = readMergedLines(path("dangling"), {"k1"});
  ASSERT_TRUE(dangling) << dangling.error().text();
  EXPECT_EQ(dangling->text, "k1\n");
  EXPECT_FALSE(dangling->file.has_value());
}

} // namespace
} // namespace haldrin
