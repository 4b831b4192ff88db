#include "published_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sshd_places.h"
#include "placement.h"
#include "test_util.h"

namespace haldrin {
namespace {

TEST(PublishedListPathTest, JoinsTheAccountsNameAndRefusesNamesThatAreNoName) {
  struct Case {
    std::string dir, account, want; // want: the path, or the error
  };
  const Case cases[] = {
      {std::string(kDefaultPublishDir), "alice",
       "/var/lib/haldrin-client/keys/alice/authorized_keys"},
      {"keys//", "bob.smith", "keys/bob.smith/authorized_keys"},
      {"/srv/keys", "", "account name  cannot name a directory"},
      {"/srv/keys", ".", "account name . cannot name a directory"},
      {"/srv/keys", "..", "account name .. cannot name a directory"},
      {"/srv/keys", "../etc", "account name ../etc cannot name a directory"},
      {"/srv/keys", "a/b", "account name a/b cannot name a directory"},
  };
  for (const Case& c : cases) {
    const auto path = publishedListPath(c.dir, c.account);
    EXPECT_EQ(path ? *path : path.error().text(), c.want) << c.account;
  }
}

TEST(PublishedListPathTest, OnlyAUidWithANamePublishes) {
  const auto root = publishingAccount(0);
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->name, "root");
  const std::optional<uid_t> nameless = test::unusedUid();
  if (!nameless)
    GTEST_SKIP() << "no unused uid in 60000-64999";
  const auto none = publishingAccount(*nameless);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "uid " + std::to_string(*nameless) +
                                     " has no entry in the account database");
}

// What check reads, against what publishKeys wrote, under a root-owned
// 0755 directory outside /tmp as sshd's rule needs.
class PublishedListStatusTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(publish_.make(false));
    if (IsSkipped())
      return;
    auto root = publishingAccount(0);
    ASSERT_TRUE(root) << root.error().text();
    root_ = *root;
  }
  test::RootPublishPlaces publish_;
  Account root_{};
};

TEST_F(PublishedListStatusTest, TellsWhatIsThereAndWhatSshdMakesOfIt) {
  const std::string& dir = publish_.accountDir;
  const std::string& list = publish_.list;
  auto status = publishedListStatus(publish_.base, root_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->path, list);
  EXPECT_FALSE(status->directoryExists);
  EXPECT_FALSE(status->exists);
  EXPECT_EQ(status->sshdProblem,
            "realpath " + dir + " failed: No such file or directory");

  // What the system unit makes: a list written there would be accepted.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  status = publishedListStatus(publish_.base, root_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->directoryExists);
  EXPECT_FALSE(status->exists);
  EXPECT_EQ(status->sshdProblem, "");

  const KeyList keys{"k1 a", " k2 b", "k1 a", "k3 c"};
  const auto published =
      publishKeys(publish_.base, root_, keys, test::runDeadline(), true);
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(published->path, list);
  EXPECT_EQ(published->changes.added,
            (std::vector<std::string_view>{"k1 a", "k2 b", "k3 c"}));
  status = publishedListStatus(publish_.base, root_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->exists);
  EXPECT_EQ(status->keys, 3u);
  struct stat st {};
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  EXPECT_EQ(status->modified.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(status->modified.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(status->sshdProblem, "");

  // A list made writable by others after it was written: the file's walk
  // refuses it, as sshd would.
  ASSERT_EQ(::chmod(list.c_str(), 0646), 0);
  status = publishedListStatus(publish_.base, root_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->sshdProblem, "bad ownership or modes for file " + list);

  // The next publish replaces it whole, with the mode it must have, and
  // tells what changed.
  const KeyList next{"k3 c", "k4 d"};
  const auto again =
      publishKeys(publish_.base, root_, next, test::runDeadline(), true);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(test::readFile(list), "k3 c\nk4 d\n");
  EXPECT_EQ(test::fileMode(list), 0600u);
  EXPECT_EQ(again->changes.added, std::vector<std::string_view>{"k4 d"});
  EXPECT_EQ(again->changes.removed,
            (std::vector<std::string>{"k1 a", "k2 b"}));
  EXPECT_EQ(again->changes.unchanged, 1u);
  status = publishedListStatus(publish_.base, root_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->keys, 2u);
  EXPECT_EQ(status->sshdProblem, "");

  // A list edited by hand: lines of white space alone are no keys.
  test::writeFile(list, "k3 c\n \t\r\n\n\u3000\nk4 d");
  status = publishedListStatus(publish_.base, root_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->keys, 2u);
}

// The writer's limit is the reader's: a list that the next sync or check
// could not read back is refused before anything is made or locked, and
// the old list stays as it was, byte for byte; one of exactly the limit is
// written.
TEST_F(PublishedListStatusTest, AListLargerThanTheNextRunReadsIsRefused) {
  const std::string& dir = publish_.accountDir;
  const std::string& list = publish_.list;
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string old = "k1 old\n";
  test::writeFile(list, old);
  ASSERT_EQ(::chmod(list.c_str(), 0644), 0);
  const KeyList keys{"k2 a", " k3 b", "k2 a"}; // "k2 a\nk3 b\n": 10 bytes

  const auto refused = publishKeys(publish_.base, root_, keys,
                                   test::runDeadline(), true, KeyFileLimits{9});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            list + ": the list would be 10 bytes, more than the 9 bytes that "
                   "the next run reads back: nothing was written; remove "
                   "keys at the key service");
  EXPECT_EQ(test::readFile(list), old);
  EXPECT_EQ(test::fileMode(list), 0644u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"authorized_keys"});

  const auto written = publishKeys(publish_.base, root_, keys,
                                   test::runDeadline(), false,
                                   KeyFileLimits{10});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(test::readFile(list), "k2 a\nk3 b\n");
}

} // namespace
} // namespace haldrin
