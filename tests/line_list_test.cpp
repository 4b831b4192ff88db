#include "line_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "fingerprint.h"
#include "text.h"
#include "random_cases.h"
#include "test_util.h"

namespace haldrin {
namespace {

using namespace std::string_literals;
using test::below;
using test::pick;
using test::writeFile;

// A file's text holding `lines`, one a line, the last without a line feed.
std::string fileOf(const LineList& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i)
    text += (i == 0 ? "" : "\n") + lines[i];
  return text;
}

// A text's lines, split at each line feed (a blank one after the last).
LineList splitLines(std::string_view text) {
  LineList lines;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t lf = std::min(text.find('\n', at), text.size());
    lines.emplace_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  return lines;
}

// The walk as plainly as it can be written, over the text's lines and then
// the keys: each trimmed of white space, blanks and repeats dropped, the
// first kept.
LineList modelLines(std::string_view text, const LineList& keys) {
  LineList entries = splitLines(text);
  entries.insert(entries.end(), keys.begin(), keys.end());
  std::unordered_set<std::string> seen;
  LineList out;
  for (const std::string& entry : entries) {
    const std::string trimmed(trimSpace(entry));
    if (!trimmed.empty() && seen.insert(trimmed).second)
      out.push_back(trimmed);
  }
  return out;
}

// The merge of `keys` into `text`, every way a caller hands it over, must
// give `want`: keys as they come (the buffer enlarged first), keys cleaned
// first as a sync has them, and the text in a buffer with room for a line
// feed and every key with a line feed, as readMergedLines reads a file,
// where the result is then built. And the walk over views of the text's
// lines and the keys, which keeps views of the bytes where they are, gives
// the same lines.
void expectMerge(const std::string& text, const LineList& keys,
                 const std::string& want) {
  const std::string shown =
      testing::PrintToString(text) + " + " + testing::PrintToString(keys);
  EXPECT_EQ(mergeLinesInto(text, KeyList(keys)).text, want) << shown;
  EXPECT_EQ(mergeLinesInto(text, uniqueKeys(KeyList(keys))).text, want)
      << shown;
  std::size_t room = 1;
  for (const std::string& key : keys)
    room += key.size() + 1;
  std::string roomy = text;
  roomy.reserve(std::max<std::size_t>(64, text.size() + room));
  const char* const buffer = roomy.data();
  const std::string merged =
      mergeLinesInto(std::move(roomy), KeyList(keys)).text;
  EXPECT_EQ(merged, want) << shown;
  EXPECT_EQ(static_cast<const void*>(merged.data()),
            static_cast<const void*>(buffer))
      << shown;

  LineList all = splitLines(text);
  all.insert(all.end(), keys.begin(), keys.end());
  KeyList views(all);
  const std::vector<std::string_view> held(views.begin(), views.end());
  const KeyList unique = uniqueKeys(std::move(views));
  EXPECT_EQ(test::linesText(LineList(unique.begin(), unique.end())), want)
      << shown;
  for (std::string_view key : unique)
    EXPECT_TRUE(std::ranges::any_of(held, [key](std::string_view k) {
      return key.data() >= k.data() &&
             key.data() + key.size() <= k.data() + k.size();
    })) << key;
}

// The file's lines first, then the keys: trimmed, blanks and repeats
// dropped, the first kept, every line ended by a line feed.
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
      {"blanks only", "\n \n\t\r\n\u3000", {"", " \u3000", "\t\n"}, ""},
      {"keys into nothing", "", {" k1", "k2\r", "k1"}, "k1\nk2\n"},
      {"repeats and blanks", "a\n\na\n", {"b", "a"}, "a\nb\n"},
      {"repeats without a final line feed", "a\n\na", {"b", "a"}, "a\nb\n"},
      {"Unicode white space is trimmed", " a\r\na\n\tb  ",
       {"\u00a0a\u2028", "c"}, "a\nb\nc\n"},
      // Byte-for-byte: letter case and inner white space matter.
      {"letter case and inner spaces", "A\na", {"a  b", "a b"},
       "A\na\na  b\na b\n"},
      {"only the keys repeat themselves", "k1", {"k2", " k2 ", "k1"},
       "k1\nk2\n"},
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
      {"trailing line feeds make no lines", "a\n\n\n", {"b"}, "a\nb\n"},
      {"blank lines before and between", "\na\n\nb", {}, "a\nb\n"},
      {"only a line feed ends a line", "k1\rk2\n", {"k2"}, "k1\rk2\nk2\n"},
      {"a NUL byte is part of its line", "a\0b\nc"s, {"a\0b"s, "c"},
       "a\0b\nc\n"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectMerge(c.text, c.keys, c.want);
    // The model that the generated cases below are held to agrees.
    EXPECT_EQ(test::linesText(modelLines(c.text, c.keys)), c.want);
  }
}

// Many short and long entries, with repeats far apart and close, longer
// than one batch of the walk, so that any entry of the seen-set that does
// not outlive the growth of the result would show (and ASan would catch
// it).
TEST(LineListTest, MatchesTheModelOnALargeList) {
  LineList file, keys;
  for (int i = 0; i < 5000; ++i) {
    const std::string tail = i % 3 == 0 ? std::string(40, 'x') : "";
    file.push_back(" k" + std::to_string(i % 1700) + tail +
                   (i % 2 ? "\r" : " "));
    keys.push_back("k" + std::to_string((i * 7) % 2300) + tail);
  }
  const std::string text = fileOf(file);
  expectMerge(text, keys, test::linesText(modelLines(text, keys)));
}

// Entries that trim, repeat, differ only in case or in invisible bytes.
const std::vector<std::string> kPieces = {
    "k1", "k2", " k1", "k2\r", "", "  ", "\t", "\xC2\xA0k3\xE2\x80\x83", "k3",
    "# comment", "# comment ", "K1", "k1 k1", "\xEF\xBB\xBFk1", "k\x00z"s,
    "\xE2\x80\x8Bk4", std::string(500, 'x'), std::string(500, 'x') + " "};

LineList randomLines(std::mt19937& rng, int max) {
  LineList lines;
  for (int n = below(rng, max + 1); n > 0; --n)
    lines.push_back(pick(rng, kPieces) +
                    (below(rng, 3) == 0 ? std::to_string(below(rng, 30)) : ""));
  return lines;
}

// Generated files (zero to three more line feeds at the end) and key
// lists, held to the model.
TEST(LineListTest, MatchesTheModelOnGeneratedFilesAndKeys) {
  std::mt19937 rng(11);
  for (int i = 0; i < 1500; ++i) {
    std::string text = fileOf(randomLines(rng, 40));
    text += std::string(static_cast<std::size_t>(below(rng, 4)), '\n');
    const LineList keys = randomLines(rng, 30);
    const KeyList cleaned = uniqueKeys(KeyList(keys));
    EXPECT_EQ(LineList(cleaned.begin(), cleaned.end()), modelLines("", keys));
    expectMerge(text, keys, test::linesText(modelLines(text, keys)));
  }
}

class LineListFileTest : public test::TempDirTest {};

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
      {"", {}, ""},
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
    EXPECT_EQ(merged->text,
              mergeLinesInto(c.content.value_or(""), KeyList(c.keys)).text)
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

  // A directory missing on the way to the file: no file either.
  const std::string nowhere = path("no/such/authorized_keys");
  Result<MergedLines> noDirectory = readMergedLines(nowhere, {"k1"});
  ASSERT_TRUE(noDirectory) << noDirectory.error().text();
  EXPECT_EQ(noDirectory->text, "k1\n");
  EXPECT_FALSE(noDirectory->file.has_value());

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

using Lines = std::vector<std::string>;

// The texts of `views`, to compare with a table's.
Lines strings(const std::vector<std::string_view>& views) {
  return Lines(views.begin(), views.end());
}

// What a ledger holds for `lines`.
Lines digests(const Lines& lines) {
  Lines out;
  for (const std::string& line : lines)
    out.push_back(lineDigest(line));
  return out;
}

TEST(LineListTrackingTest, TellsWhatChangedAndRemovesOnlyRecordedLinesNoLongerListed) {
  struct Case {
    const char* name;
    std::string file;
    Lines keys, ledger;
    Prune prune;
    std::string text;
    Lines added, removed;
    std::size_t unchanged;
    Lines recorded;
  };
  const Case cases[] = {
      {"new keys are added and recorded", "# mine\nk1\n", {"k1", "k2", "k3"},
       {}, Prune::Yes, "# mine\nk1\nk2\nk3\n", {"k2", "k3"}, {}, 1,
       {"k2", "k3"}},
      {"a recorded line no longer listed goes", "# mine\nk1\nk2\n", {"k1"},
       {"k2"}, Prune::Yes, "# mine\nk1\n", {}, {"k2"}, 1, {}},
      {"without pruning it stays, still recorded", "# mine\nk1\nk2\n", {"k1"},
       {"k2"}, Prune::No, "# mine\nk1\nk2\n", {}, {}, 1, {"k2"}},
      {"a line that was not recorded stays", "hand\nk1\n", {"k1"}, {},
       Prune::Yes, "hand\nk1\n", {}, {}, 1, {}},
      {"a recorded line still listed stays", "k1\nk2\n", {"k2", "k1"},
       {"k1", "k2"}, Prune::Yes, "k1\nk2\n", {}, {}, 2, {"k1", "k2"}},
      {"a line already there when listed is never recorded", "k1\n",
       {"k1", "k2"}, {}, Prune::Yes, "k1\nk2\n", {"k2"}, {}, 1, {"k2"}},
      {"recorded lines gone by hand leave the ledger", "k1\n", {"k1", "k3"},
       {"k2", "k1"}, Prune::Yes, "k1\nk3\n", {"k3"}, {}, 1, {"k1", "k3"}},
      {"a removed line goes with its repeats and padding",
       "  k2 \r\nk1\n\nk2\nk2", {"k1"}, {"k2"}, Prune::Yes, "k1\n", {},
       {"k2"}, 1, {}},
      {"a key removed by hand is added and recorded again", "hand\n",
       {"k1"}, {}, Prune::Yes, "hand\nk1\n", {"k1"}, {}, 0, {"k1"}},
      {"padded and repeated keys count once", "", {" k1 ", "k1", "\t"},
       {}, Prune::No, "k1\n", {"k1"}, {}, 0, {"k1"}},
      {"nothing at all", "\n\n", {}, {"k1"}, Prune::Yes, "", {}, {}, 0, {}},
      {"a removed line's bytes are written over, its copies still go",
       "k2\n" + std::string(200, 'x') + "\n k2\nk1\nk2\n", {"k1", "k1"},
       {"k2"}, Prune::Yes, std::string(200, 'x') + "\nk1\n", {}, {"k2"}, 1,
       {}},
      {"a key listed twice and in the file counts once", "k1\nk2\n",
       {"k1", " k1", "k3", "k3"}, {"k2"}, Prune::No, "k1\nk2\nk3\n", {"k3"},
       {}, 1, {"k2", "k3"}},
      {"everything pruned but the listed keys",
       "a\nb\nc\n", {"d"}, {"a", "b", "c"}, Prune::Yes, "d\n", {"d"},
       {"a", "b", "c"}, 0, {"d"}},
  };
  for (const Case& c : cases) {
    const KeyList keys(c.keys);
    const Lines ledger = digests(c.ledger);
    const Merge m = mergeLinesInto(
        c.file, keys, Tracking{.ledger = &ledger, .prune = c.prune});
    EXPECT_EQ(m.text, c.text) << c.name;
    EXPECT_EQ(strings(m.changes.added), c.added) << c.name;
    EXPECT_EQ(m.changes.removed, c.removed) << c.name;
    EXPECT_EQ(m.changes.unchanged, c.unchanged) << c.name;
    EXPECT_EQ(m.changes.recorded, digests(c.recorded)) << c.name;
    // Keys as a sync has them, cleaned, and the file
    // in a buffer with room for the merge, as readMergedLines reads it.
    const KeyList cleaned = uniqueKeys(KeyList(c.keys));
    std::string roomy = c.file;
    roomy.reserve(c.file.size() + 4096);
    const Merge inPlace = mergeLinesInto(
        std::move(roomy), cleaned, Tracking{.ledger = &ledger, .prune = c.prune});
    EXPECT_EQ(inPlace.text, c.text) << c.name;
    EXPECT_EQ(strings(inPlace.changes.added), c.added) << c.name;
    EXPECT_EQ(inPlace.changes.removed, c.removed) << c.name;
    EXPECT_EQ(inPlace.changes.unchanged, c.unchanged) << c.name;
    // Without a ledger nothing is digested or removed; a report still
    // tells what was added and what was there; without one, nothing.
    const Merge told = mergeLinesInto(c.file, keys, Tracking{.report = true});
    EXPECT_EQ(told.text, mergeLinesInto(c.file, keys).text) << c.name;
    EXPECT_TRUE(told.changes.removed.empty()) << c.name;
    EXPECT_TRUE(told.changes.recorded.empty()) << c.name;
    if (c.removed.empty()) {
      EXPECT_EQ(strings(told.changes.added), c.added) << c.name;
      EXPECT_EQ(told.changes.unchanged, c.unchanged) << c.name;
    }
    const Merge plain = mergeLinesInto(c.file, keys);
    EXPECT_TRUE(plain.changes.added.empty()) << c.name;
    EXPECT_EQ(plain.changes.unchanged, 0u) << c.name;
  }
}

// Without pruning, the tracked merge must write what the plain merge
// writes, byte for byte: --verbose only tells, it never changes the file.
TEST(LineListTrackingTest, WithoutPruningWritesWhatThePlainMergeWrites) {
  struct Case {
    std::string file;
    Lines keys;
  };
  const Case cases[] = {
      {"a\n\na\n", {"b", "a"}},
      {"k1\r\nk2\r\n", {"k2"}},
      {"# laptop\nk1\n# laptop\n  # phone  \nk2\n", {"k3", "k1"}},
      {"\xef\xbb\xbfk1\nk2", {"k3"}},
      {"command=\"x y\" ssh-ed25519 AAAA  me@host\n", {"ssh-rsa BBBB"}},
      {"k1", {}},
      {"", {"", " \t", "\r"}},
      {"\xe3\x80\x80k1\xc2\xa0\nk1\n\xe2\x80\x8bk1\n", {"k1 ", "\xc2\x85k2"}},
      {"\n\n\n", {}},
      {"x\xff \n x\xff\n", {"x\xff"}},
  };
  const Lines ledger = digests({"k1", "a"});
  for (const Case& c : cases) {
    const KeyList keys(c.keys);
    const Merge m =
        mergeLinesInto(c.file, keys, Tracking{.ledger = &ledger, .prune = Prune::No});
    EXPECT_EQ(m.text, mergeLinesInto(c.file, keys).text)
        << ::testing::PrintToString(c.file);
    EXPECT_TRUE(m.changes.removed.empty());
  }
}

TEST_F(LineListFileTest, ReadMergedLinesTracksAndPrunesTheFileRead) {
  const Lines none;
  const Tracking empty{.ledger = &none, .prune = Prune::Yes};
  auto missing = readMergedLines(path("none"), {"k1"}, empty);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->text, "k1\n");
  EXPECT_EQ(missing->changes.recorded, digests({"k1"}));
  EXPECT_FALSE(missing->file.has_value());

  test::writeFile(path("keys"), "k0\nk1\n");
  const Lines ledger = digests({"k0"});
  auto present = readMergedLines(path("keys"), {"k1"},
                                 Tracking{.ledger = &ledger, .prune = Prune::Yes});
  ASSERT_TRUE(present) << present.error().text();
  EXPECT_EQ(present->text, "k1\n");
  EXPECT_EQ(present->changes.removed, Lines{"k0"});
  EXPECT_EQ(present->changes.unchanged, 1u);
  ASSERT_TRUE(present->file.has_value());
  EXPECT_EQ(present->file->st_size, 6);

  auto directory = readMergedLines(dir().string(), {"k1"}, empty);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), dir().string() + ": not a regular file");
}

} // namespace
} // namespace haldrin

namespace haldrin {
namespace {

// A list written whole: what it gained and lost is the difference of its
// old lines and the keys, both cleaned.
TEST(LineListDifferenceTest, TellsWhatReplacingTheLinesWithTheKeysChanges) {
  struct Case {
    std::string old;
    LineList keys;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::size_t unchanged;
  };
  const Case cases[] = {
      {"", {}, {}, {}, 0},
      {"", {"a", "b"}, {"a", "b"}, {}, 0},
      {"a\nb\n", {}, {}, {"a", "b"}, 0},
      {"a\nb\nc\n", {"c", "d", "a"}, {"d"}, {"b"}, 2},
      // Trimmed and blank-free on both sides; repeats count once, the
      // first in its place.
      {" a\r\n\n\nb\nb\na", {"b ", "\ta", "b", "", "e", "e"}, {"e"}, {}, 2},
      {"x\ny\nx\n", {"y"}, {}, {"x"}, 1},
      // A last line without a line feed is a line.
      {"k1\nk2", {"k2"}, {}, {"k1"}, 1},
      // Byte for byte: letter case matters.
      {"K\n", {"k"}, {"k"}, {"K"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.old) + " -> " +
                 testing::PrintToString(c.keys));
    const KeyList keys(c.keys);
    const KeyChanges changes = changesBetween(c.old, keys);
    EXPECT_EQ(std::vector<std::string>(changes.added.begin(),
                                       changes.added.end()),
              c.added);
    EXPECT_EQ(changes.removed, c.removed);
    EXPECT_EQ(changes.unchanged, c.unchanged);
    EXPECT_TRUE(changes.recorded.empty());
  }
}

} // namespace
} // namespace haldrin
