#include "identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "process_util.h"
#include "test_util.h"
#include "throwaway_account.h"

namespace haldrin {
namespace {

using test::ChildUser;
using test::giveTo;
using test::runInChild;
using test::writeFile;

std::vector<gid_t> groupsNow() {
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(
      ::getgroups(static_cast<int>(groups.size()), groups.data())));
  return groups;
}

// The trees of these tests belong to an account that nobody has.
class IdentityTest : public test::UnusedUidTest {
protected:
  Account account() const {
    return Account{.uid = uid_, .gid = uid_, .groups = {}, .name = {}, .home = {}};
  }

  // A file only root may read ("secret") and a home directory of the
  // account ("home"), for the tests that switch identities.
  void makeSecretAndHome() {
    writeFile(path("secret"), "root only\n");
    ASSERT_EQ(::chmod(path("secret").c_str(), 0600), 0);
    ASSERT_TRUE(std::filesystem::create_directory(path("home")));
    ASSERT_EQ(giveTo(path("home"), uid_), "");
  }
};

TEST_F(IdentityTest, AccountsComeFromTheDatabaseOrGetTheOverflowGroup) {
  const Result<Account> root = accountOf(0);
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->gid, 0u) << "the database's primary group";
  EXPECT_NE(std::find(root->groups.begin(), root->groups.end(), 0u),
            root->groups.end());
  EXPECT_EQ(describeAccount(*root), "root (uid 0)");

  // Never the group of a file it owns: with group 0 there, root would read
  // group 0's files for it.
  const Result<Account> unknown = accountOf(uid_);
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_EQ(unknown->uid, uid_);
  EXPECT_EQ(unknown->gid, test::overflowGid());
  EXPECT_TRUE(unknown->groups.empty());
  EXPECT_EQ(describeAccount(*unknown), "uid " + std::to_string(uid_));
}

// An account in the database acts with its own primary group and the
// groups that list it, as `id -G` names them for it: never root's group,
// which would let root's run read and write group 0's files on its behalf.
TEST_F(IdentityTest, AnAccountsGroupsAreTheOnesTheDatabaseGivesIt) {
  const std::string suffix = std::to_string(::getpid() % 100000);
  const test::ThrowawayAccount account("hcia" + suffix, path("account-home"));
  ASSERT_EQ(account.error(), "");
  const test::ThrowawayGroup extra("hcig" + suffix, account.name());
  ASSERT_EQ(extra.error(), "");
  const struct group* extraEntry = ::getgrnam(extra.name().c_str());
  ASSERT_NE(extraEntry, nullptr);
  const gid_t extraGid = extraEntry->gr_gid;

  const test::RunResult id =
      test::runProgram(test::findProgram("id"), {"-G", account.name()});
  ASSERT_EQ(id.exitStatus, 0) << id.err;
  std::set<gid_t> listed;
  std::istringstream words(id.out);
  for (gid_t gid = 0; words >> gid;)
    listed.insert(gid);
  ASSERT_TRUE(words.eof()) << "id -G printed " << id.out;
  // The account's world as the system tool sees it, before it is compared.
  ASSERT_TRUE(listed.contains(account.gid())) << id.out;
  ASSERT_TRUE(listed.contains(extraGid)) << id.out;
  ASSERT_FALSE(listed.contains(0)) << id.out;

  const Result<Account> got = accountOf(account.uid());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->uid, account.uid());
  EXPECT_EQ(got->gid, account.gid());
  EXPECT_EQ(got->name, account.name());
  EXPECT_EQ(std::set<gid_t>(got->groups.begin(), got->groups.end()), listed);
  EXPECT_EQ(std::count(got->groups.begin(), got->groups.end(), gid_t{0}), 0);
}

// Root's own supplementary group and the account's, so that a switch,
// restore or drop that leaves the groups as they were shows.
constexpr gid_t kRootsGroup = 4321;
const std::vector<gid_t> kAccountsGroups = {4322, 4323};

// In a child: a switch of the file-system identity makes the process
// undumpable, which the test process must stay for its leak check.
TEST_F(IdentityTest, ScopedFsIdentityActsAsTheAccountThenAsRootAgain) {
  ASSERT_NO_FATAL_FAILURE(makeSecretAndHome());
  const std::string secret = path("secret");
  const std::string home = path("home");
  Account withGroups = account();
  withGroups.groups = kAccountsGroups;

  EXPECT_EQ(runInChild(ChildUser::Same, [&]() -> std::string {
              if (::setgroups(1, &kRootsGroup) != 0)
                return std::string("setgroups: ") + std::strerror(errno);
              {
                Result<ScopedFsIdentity> none = ScopedFsIdentity::assume({});
                if (!none || none->active() || ::setfsuid(-1) != 0 ||
                    groupsNow() != std::vector<gid_t>{kRootsGroup})
                  return "nullopt changed the identity";
              }
              {
                Result<ScopedFsIdentity> as =
                    ScopedFsIdentity::assume(withGroups);
                if (!as)
                  return as.error().text();
                if (!as->active() ||
                    static_cast<uid_t>(::setfsuid(-1)) != uid_ ||
                    static_cast<gid_t>(::setfsgid(-1)) != uid_ ||
                    groupsNow() != kAccountsGroups)
                  return "the account's identity is not in force";
                if (::open(secret.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ||
                    errno != EACCES)
                  return "read root's file as the account";
                if (::mkdir((home + "/.ssh").c_str(), 0700) != 0)
                  return std::string("mkdir: ") + std::strerror(errno);
                // Moved, the guard is still one: restored once, at the end.
                ScopedFsIdentity moved = std::move(*as);
                if (!moved.active() || as->active())
                  return "a moved guard is not the one in force";
              }
              if (::setfsuid(-1) != 0 || ::setfsgid(-1) != 0 ||
                  groupsNow() != std::vector<gid_t>{kRootsGroup})
                return "root's identity is not back";
              const int fd = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
              if (fd < 0)
                return "root cannot read its file again";
              ::close(fd);
              return "";
            }),
            "");
  struct stat st {};
  ASSERT_EQ(::stat((home + "/.ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_gid, uid_);
}

TEST_F(IdentityTest, DropIsForGoodAndOnlyForAnAccountsPath) {
  ASSERT_NO_FATAL_FAILURE(makeSecretAndHome());
  const std::string secret = path("secret");
  const std::string home = path("home");
  Account withGroups = account();
  withGroups.groups = kAccountsGroups;

  struct Case {
    const char* name;
    std::function<Status()> drop;
    gid_t gid;                 // the group after it
    std::vector<gid_t> groups; // the supplementary groups after it
  };
  const Case cases[] = {
      {"dropPrivileges", [&] { return dropPrivileges(withGroups); },
       withGroups.gid, kAccountsGroups},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runInChild(ChildUser::Same, [&]() -> std::string {
                if (::setgroups(1, &kRootsGroup) != 0)
                  return std::string("setgroups: ") + std::strerror(errno);
                if (const Status st = c.drop(); !st)
                  return st.error().text();
                uid_t r = 0, e = 0, s = 0;
                gid_t rg = 0, eg = 0, sg = 0;
                if (::getresuid(&r, &e, &s) != 0 ||
                    ::getresgid(&rg, &eg, &sg) != 0)
                  return "getresuid failed";
                if (r != uid_ || e != uid_ || s != uid_ || rg != c.gid ||
                    eg != c.gid || sg != c.gid)
                  return "not every id is the account's";
                if (groupsNow() != c.groups)
                  return "the supplementary groups are not the account's";
                if (::setuid(0) == 0 || ::seteuid(0) == 0)
                  return "root regained";
                if (::open(secret.c_str(), O_RDONLY | O_CLOEXEC) >= 0)
                  return "read root's file after the drop";
                return "";
              }),
              "")
        << c.name;
}

} // namespace
} // namespace haldrin
