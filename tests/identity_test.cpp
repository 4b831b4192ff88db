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

// Changes the working directory for the lifetime of the object.
class ScopedChdir {
public:
  explicit ScopedChdir(const std::string& dir)
      : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

private:
  std::filesystem::path old_;
};

std::vector<gid_t> groupsNow() {
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(
      ::getgroups(static_cast<int>(groups.size()), groups.data())));
  return groups;
}

TEST(AbsolutePathTest, JoinsTheWorkingDirectoryAndCleans) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/a//b/./c/", "/a/b/c"},
      {"/a/../../b", "/b"},
      {"x/y", cwd + "/x/y"},
      {"./x/../y", cwd + "/y"},
      {".", cwd},
  };
  for (const Case& c : cases) {
    const Result<std::string> got = absolutePath(c.path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

// The trees of these tests belong to an account that nobody has, which
// only root can set up.
class IdentityTest : public test::TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (::geteuid() != 0)
      GTEST_SKIP() << "files of another account can only be set up as root";
    const std::optional<uid_t> free = test::unusedUid();
    if (!free)
      GTEST_SKIP() << "no unused uid in 60000-64999";
    uid_ = *free;
    // Traversable by the account, as a home's parents are.
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  }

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

  uid_t uid_ = 0;
};

TEST_F(IdentityTest, WalkFindsTheFirstDirectoryOrLinkOfAnAccount) {
  // dir()/acct          directory of the account
  // dir()/acct/file     the account's file
  // dir()/acct/sub      root's directory inside it
  // dir()/acct/sub/own  the account's directory, reached below
  // dir()/root          root's directory
  // dir()/root/file     the account's file
  // dir()/root/alink    the account's link to dir()/acct/sub
  // dir()/root/rlink    root's link to dir()/acct/sub
  // dir()/root/final    the account's link to /etc
  // dir()/root/rfinal   root's link to the account's file
  // dir()/root/rroot    root's link to root's link to the account's dir
  const std::string d = dir().string();
  for (const char* sub : {"acct/sub/own", "root"})
    ASSERT_TRUE(std::filesystem::create_directories(d + "/" + sub));
  writeFile(d + "/root/file", "x");
  writeFile(d + "/acct/file", "x");
  ASSERT_EQ(::symlink("../acct/sub", (d + "/root/alink").c_str()), 0);
  ASSERT_EQ(::symlink("../acct/sub", (d + "/root/rlink").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (d + "/root/final").c_str()), 0);
  ASSERT_EQ(::symlink("../acct/file", (d + "/root/rfinal").c_str()), 0);
  ASSERT_EQ(::symlink("rlink", (d + "/root/rroot").c_str()), 0);
  for (const char* mine : {"acct", "acct/file", "acct/sub/own", "root/file",
                           "root/alink", "root/final"})
    ASSERT_EQ(giveTo(d + "/" + mine, uid_), "");

  struct Case {
    std::string path;
    std::optional<std::string> owner; // the component that names uid_
    FinalFile final = FinalFile::Ignored;
  };
  const Case cases[] = {
      // Every component root's, or the account's only as the final file.
      {d + "/root", std::nullopt},
      {d + "/root/file", std::nullopt},
      // ... unless the final file counts, as a state file does.
      {d + "/root/file", d + "/root/file", FinalFile::Counts},
      // A final directory of the account's is no directory it enters.
      {d + "/acct", std::nullopt},
      {d + "/acct/x", d + "/acct"},
      {d + "/acct/sub/own/x", d + "/acct"},
      // The walk stops at the first missing component.
      {d + "/missing/acct/x", std::nullopt},
      // A link counts by its own owner, also as the final name.
      {d + "/root/alink/x", d + "/root/alink"},
      {d + "/root/final", d + "/root/final"},
      // Root's link is gone through, and what its target passes counts:
      // the account's directory on the way to root's "sub".
      {d + "/root/rlink/x", d + "/acct"},
      {d + "/root/rroot/x", d + "/acct"},
      {d + "/root/rfinal", d + "/acct"},
      // ".." is the parent of where the kernel is, links resolved.
      {d + "/root/rlink/../file", d + "/acct"},
      {d + "/acct/../root/file", d + "/acct"},
      {d + "/root/../root/./file", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<std::optional<PathOwner>> owner =
        findPathOwner(c.path, c.final);
    ASSERT_TRUE(owner) << c.path << ": " << owner.error().text();
    ASSERT_EQ(owner->has_value(), c.owner.has_value()) << c.path;
    if (!c.owner)
      continue;
    EXPECT_EQ((*owner)->component, *c.owner) << c.path;
    EXPECT_EQ((*owner)->uid, uid_) << c.path;
  }

  // A relative path is walked from the working directory.
  ScopedChdir in(d);
  const Result<std::optional<PathOwner>> relative =
      findPathOwner("acct/x", FinalFile::Ignored);
  ASSERT_TRUE(relative && relative->has_value());
  EXPECT_EQ((*relative)->component, d + "/acct");
}

TEST_F(IdentityTest, WalkFailsAsTheKernelWould) {
  const std::string d = dir().string();
  writeFile(d + "/file", "x");
  ASSERT_EQ(::symlink("loop2", (d + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (d + "/loop2").c_str()), 0);
  // l0 -> l1 -> ... -> l40 -> "." : 41 links, one more than the kernel
  // follows; l1 is 40 links, which it does.
  for (int i = 0; i < 41; ++i)
    ASSERT_EQ(::symlink(i == 40 ? "." : ("l" + std::to_string(i + 1)).c_str(),
                        (d + "/l" + std::to_string(i)).c_str()),
              0);
  struct Case {
    std::string path;
    std::string error; // empty: the walk succeeds
  };
  const Case cases[] = {
      {d + "/file/x", "open " + d + "/file/x: Not a directory"},
      {d + "/loop1/x", "open " + d + "/loop1/x: Too many levels of symbolic links"},
      {d + "/loop1", "open " + d + "/loop1: Too many levels of symbolic links"},
      {d + "/l0/x", "open " + d + "/l0/x: Too many levels of symbolic links"},
      {d + "/l1/x", ""},
      {d + "/missing/../x", "open " + d + "/missing/../x: No such file or directory"},
      {d + "/x/..", "open " + d + "/x/..: Is a directory"},
      {d + "/file/", "open " + d + "/file/: Is a directory"},
  };
  for (const Case& c : cases) {
    const Result<WalkedPath> walked =
        walkPath(c.path, FinalFile::Ignored, Judge::FirstOwner);
    if (c.error.empty()) {
      EXPECT_TRUE(walked) << c.path << ": " << walked.error().text();
      // The kernel agrees: it reaches the same directory.
      struct stat mine {}, kernels {};
      ASSERT_EQ(::fstat(walked->directory.get(), &mine), 0);
      ASSERT_EQ(::stat(d.c_str(), &kernels), 0);
      EXPECT_EQ(mine.st_ino, kernels.st_ino);
      EXPECT_EQ(walked->name, "x");
    } else {
      ASSERT_FALSE(walked) << c.path;
      EXPECT_EQ(walked.error().text(), c.error);
    }
  }
}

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

TEST_F(IdentityTest, OwningAccountIsOnlyForRoot) {
  const std::string home = path("home");
  ASSERT_TRUE(std::filesystem::create_directory(home));
  ASSERT_EQ(giveTo(home, uid_), "");
  const std::string file = home + "/.ssh/authorized_keys";

  const Result<std::optional<Account>> asRoot = owningAccount(file, FinalFile::Ignored);
  ASSERT_TRUE(asRoot) << asRoot.error().text();
  ASSERT_TRUE(asRoot->has_value());
  EXPECT_EQ((*asRoot)->uid, uid_);

  const Result<std::optional<Account>> rootsOwn =
      owningAccount(path("elsewhere/file"), FinalFile::Ignored);
  ASSERT_TRUE(rootsOwn) << rootsOwn.error().text();
  EXPECT_FALSE(rootsOwn->has_value());

  EXPECT_EQ(runInChild(ChildUser::Unprivileged, [&]() -> std::string {
              const Result<std::optional<Account>> other = owningAccount(file, FinalFile::Ignored);
              if (!other)
                return other.error().text();
              return other->has_value() ? "a run that is not root switched"
                                        : "";
            }),
            "");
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
      // The home's owner has no entry: the overflow group, and no
      // supplementary groups either.
      {"actAsOwnerOf",
       [&]() -> Status {
         // Root's own path: nothing changes.
         TRY(actAsOwnerOf(path("state/state.json")));
         if (::geteuid() != 0)
           return fail("dropped for root's own path");
         return actAsOwnerOf(home + "/state.json");
       },
       test::overflowGid(),
       {}},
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
