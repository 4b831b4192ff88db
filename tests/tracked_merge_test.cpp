/*
 * Checks how a key list is merged into a file's text while a ledger of line digests decides what
 * pruning may take out. Table-driven cases run the merge on plain strings and compare both the
 * resulting text and the reported changes. A second table holds the unpruned result against the
 * plain merge, and the last test goes through real files in a temporary directory.
 */
#include "tracked_merge.h"

#include <gtest/gtest.h>

#include "fingerprint.h"
#include "line_list.h"
#include "test_util.h"

namespace haldrin {
namespace {

using Lines = std::vector<std::string>;

// What a ledger holds for `lines`.
Lines digests(const Lines& lines) {
  Lines out;
  // One digest per line, in order and with repeats kept, so expected lists have to be written in
  // the order the merge reports them.
  for (const std::string& line : lines)
    out.push_back(lineDigest(line));
  return out;
}

TEST(TrackedMergeTest, TellsWhatChangedAndRemovesOnlyRecordedLinesNoLongerListed) {
  struct Case {
    const char* name;
    std::string file;
    // The ledger is written here as readable lines and hashed just before the call; the recorded
    // list below is hashed for its comparison too.
    Lines keys, ledger;
    Prune prune;
    std::string text;
    Lines added, removed;
    // Counts listed keys the file already had, not lines kept: with k2 left in place unpruned but
    // unlisted, the count is 1, for k1 alone.
    std::size_t unchanged;
    Lines recorded;
  };
  // In the padding case all three copies of k2 go, yet it is reported once, and the blank line
  // left at the end goes as well.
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
      {"everything pruned but the listed keys",
       "a\nb\nc\n", {"d"}, {"a", "b", "c"}, Prune::Yes, "d\n", {"d"},
       {"a", "b", "c"}, 0, {"d"}},
  };
  for (const Case& c : cases) {
    const TrackedMerge m =
        mergeTracked(c.file, KeyList(c.keys), digests(c.ledger), c.prune);
    EXPECT_EQ(m.text, c.text) << c.name;
    EXPECT_EQ(m.changes.added, c.added) << c.name;
    EXPECT_EQ(m.changes.removed, c.removed) << c.name;
    EXPECT_EQ(m.changes.unchanged, c.unchanged) << c.name;
    EXPECT_EQ(m.changes.recorded, digests(c.recorded)) << c.name;
  }
}

// Without pruning, the tracked merge must write what the plain merge
// writes, byte for byte: --verbose only tells, it never changes the file.
TEST(TrackedMergeTest, WithoutPruningWritesWhatThePlainMergeWrites) {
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
  for (const Case& c : cases) {
    // The fixed ledger gives pruning something to take: in the second case k1 is recorded but not
    // listed, so only Prune::No keeps it.
    const TrackedMerge m =
        mergeTracked(c.file, KeyList(c.keys), digests({"k1", "a"}), Prune::No);
    EXPECT_EQ(m.text, mergeLinesInto(c.file, KeyList(c.keys)))
        << ::testing::PrintToString(c.file);
    EXPECT_TRUE(m.changes.removed.empty());
  }
}

class TrackedFileMergeTest : public test::TempDirTest {};

TEST_F(TrackedFileMergeTest, ReadsTheFileOrCountsAMissingOneAsEmpty) {
  auto missing = readTrackedMerge(path("none"), {"k1"}, {}, Prune::Yes);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->merge.text, "k1\n");
  // An empty optional tells a missing file from an existing empty one, which the merged text alone
  // could not.
  EXPECT_FALSE(missing->file.has_value());

  test::writeFile(path("keys"), "k0\nk1\n");
  auto present =
      readTrackedMerge(path("keys"), {"k1"}, digests({"k0"}), Prune::Yes);
  ASSERT_TRUE(present) << present.error().text();
  EXPECT_EQ(present->merge.text, "k1\n");
  EXPECT_EQ(present->merge.changes.removed, Lines{"k0"});
  ASSERT_TRUE(present->file.has_value());
  // The size is that of the file as read, two lines of three bytes, not of the three-byte merged
  // text.
  EXPECT_EQ(present->file->st_size, 6);

  // Only a missing path counts as empty; a directory has to fail.
  auto directory = readTrackedMerge(dir().string(), {"k1"}, {}, Prune::Yes);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), dir().string() + ": not a regular file");
}

} // namespace
} // namespace haldrin
