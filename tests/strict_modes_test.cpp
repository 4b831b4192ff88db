/*
 * Compares the text that strictModesProblem returns for a key file, and
 * strictModesDirectoryProblem for a directory, with the text expected, where "" means accepted.
 * The tests are tables: a loop rebuilds the tree for each row, applies the row's change and then
 * asks for the verdict, so no row sees what an earlier one did. Two tests vary modes and links
 * under the user running them. The third varies owners and groups, which takes root and throwaway
 * accounts, and skips itself where the machine cannot give a clear answer.
 */
#include "strict_modes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "placement.h"
#include "test_util.h"
#include "throwaway_account.h"

namespace haldrin {
namespace {

// Each case prepares a tree under base/: an account's home base/home with
// .ssh/authorized_keys, all of it 0755 or 0700/0600 and the test's own,
// then changes one thing. The walk must end where sshd's ends.
class StrictModesTest : public test::TempDirTest {
protected:
  void SetUp() override {
    // Must run first: prepare() builds under dir(), which is empty until the base class has made
    // the temporary directory.
    TempDirTest::SetUp();
    prepare();
  }

  // Runs once from SetUp and again for each table row, after the row's loop has removed base_. It
  // sets modes with chmod rather than relying on creation, so the umask of whoever runs the tests
  // does not matter.
  void prepare() {
    // The verdicts name resolved paths, so base_ has to be free of links itself; with a linked
    // temporary directory the expected texts would not match.
    base_ = std::filesystem::canonical(dir()).string() + "/base";
    home_ = base_ + "/home";
    keys_ = home_ + "/.ssh/authorized_keys";
    // writeFile also creates base, home and .ssh on the way, so it has to come before the chmod
    // calls.
    test::writeFile(keys_, "ssh-ed25519 AAAA k\n");
    EXPECT_EQ(::chmod(base_.c_str(), 0755), 0);
    EXPECT_EQ(::chmod(home_.c_str(), 0755), 0);
    EXPECT_EQ(::chmod((home_ + "/.ssh").c_str(), 0700), 0);
    EXPECT_EQ(::chmod(keys_.c_str(), 0600), 0);
    // The test's own directory is 0700 from mkdtemp; /tmp above it is
    // 1777, which sshd refuses: only walks that stop at the home pass.
  }

  std::string base_, home_, keys_;
};

// The ASSERT leaves only this function: after a failed chmod the test is marked failed, but the
// calling lambda and its row go on.
void mode(const std::string& path, mode_t bits) {
  ASSERT_EQ(::chmod(path.c_str(), bits), 0) << path;
}

TEST_F(StrictModesTest, FollowsSshdsWalkOnPreparedTrees) {
  struct Case {
    const char* name;
    // Runs after prepare(), so it may rely on the usual tree being there. The lambdas read base_,
    // home_ and keys_ when called, not when the table is built.
    std::function<void()> change;
    std::string path;    // "" for keys_
    std::string problem; // with BASE for base_; "" when accepted
  };
  const std::string b = "BASE";
  const Case cases[] = {
      {"the usual modes", [] {}, "", ""},
      {"the usual modes, home 0700", [&] { mode(home_, 0700); }, "", ""},
      {"ssh directory writable by others",
       [&] { mode(home_ + "/.ssh", 0702); }, "",
       "bad ownership or modes for directory BASE/home/.ssh"},
      {"home writable by others", [&] { mode(home_, 0757); }, "",
       "bad ownership or modes for directory BASE/home"},
      {"home sticky and writable by all, as /tmp is",
       [&] { mode(home_, 01777); }, "",
       "bad ownership or modes for directory BASE/home"},
      {"file writable by others", [&] { mode(keys_, 0602); }, "",
       "bad ownership or modes for file BASE/home/.ssh/authorized_keys"},
      {"file readable by all is fine", [&] { mode(keys_, 0644); }, "", ""},
      {"the walk stops at the home: above it may be anything",
       [&] { mode(base_, 0777); }, "", ""},
      {"a file outside the home is walked up to the first bad directory",
       [&] {
         // Outside the home there is no home to stop at, so the walk goes on upwards. The file at
         // 0600 and etc at 0755 pass, which leaves base_ at 0757 as the first directory to be
         // refused.
         test::writeFile(base_ + "/etc/keys", "k\n");
         mode(base_ + "/etc/keys", 0600);
         mode(base_ + "/etc", 0755);
         mode(base_, 0757);
       },
       "BASE/etc/keys", "bad ownership or modes for directory BASE"},
      {"a link is resolved first: the target's directories count",
       [&] {
         test::writeFile(base_ + "/shared/keys", "k\n");
         mode(base_ + "/shared/keys", 0600);
         mode(base_ + "/shared", 0757);
         // The old file has to go first, since create_symlink fails on a name that exists. The
         // link is relative to its own directory: from base/home/.ssh, two steps up is base, so it
         // leads to base/shared/keys.
         std::filesystem::remove(keys_);
         std::filesystem::create_symlink("../../shared/keys", keys_);
       },
       "", "bad ownership or modes for directory BASE/shared"},
      {"a link into the home from a bad directory is fine",
       [&] {
         // The file only serves to create base/open. The link there resolves to keys_ inside the
         // home, so the 0777 directory holding the link is not on the walk.
         test::writeFile(base_ + "/open/dummy", "");
         mode(base_ + "/open", 0777);
         std::filesystem::create_symlink(keys_, base_ + "/open/link");
       },
       "BASE/open/link", ""},
      {"dot-dot is resolved, not walked",
       [&] { std::filesystem::create_directories(home_ + "/.ssh/sub"); },
       "BASE/home/.ssh/sub/../authorized_keys", ""},
      {"a missing file",
       [&] { std::filesystem::remove(keys_); }, "",
       "realpath BASE/home/.ssh/authorized_keys failed: No such file or "
       "directory"},
      {"a directory where the file should be",
       [&] {
         std::filesystem::remove(keys_);
         std::filesystem::create_directory(keys_);
       },
       "", "BASE/home/.ssh/authorized_keys is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the modes, links and extra directories of the row before; a base_ left at 0757, for
    // instance, would change the verdict of a later row outside the home.
    std::filesystem::remove_all(base_);
    prepare();
    c.change();
    // Turns the placeholder into the real path, so "BASE/etc/keys" becomes base_ + "/etc/keys".
    // Text without it comes back unchanged, which keeps "" meaning accepted.
    auto expand = [&](std::string text) {
      for (std::size_t at; (at = text.find(b)) != std::string::npos;)
        text.replace(at, b.size(), base_);
      return text;
    };
    const std::string file = c.path.empty() ? keys_ : expand(c.path);
    const std::string problem = expand(c.problem);
    // The tree belongs to the effective user, who is passed as the account, so ownership passes
    // and modes alone decide.
    EXPECT_EQ(strictModesProblem(file, ::geteuid(), home_), problem);
    // The file's directories alone, walked by the directory half: the same
    // verdict whenever the file itself is not what is refused.
    std::error_code error;
    // Resolves links as the file check does, so that parent_path() is the directory of the real
    // file. The missing file sets error and the directory in its place is not a regular file; both
    // rows end here, as their problem is not about a directory above.
    const std::filesystem::path real =
        std::filesystem::canonical(file, error);
    if (error || !std::filesystem::is_regular_file(real))
      continue;
    // A refused file says nothing against its directories: with the file at 0602 and .ssh still
    // 0700, the directory half has to accept.
    const bool fileRefused = problem.starts_with("bad ownership or modes for file");
    EXPECT_EQ(strictModesDirectoryProblem(real.parent_path().string(),
                                          ::geteuid(), home_),
              fileRefused ? "" : problem);
  }
}

// Asks the directory half directly, with paths that need not hold a key file. Its start is judged
// like the directories above it, so a regular file given as the start gets the "bad ownership or
// modes" text and not one of its own.
TEST_F(StrictModesTest, JudgesADirectoryBeforeAnyFileIsInIt) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string dir;     // with BASE for base_
    std::string problem; // with BASE for base_; "" when accepted
  };
  const Case cases[] = {
      {"the ssh directory", [] {}, "BASE/home/.ssh", ""},
      {"the home itself, where the walk stops", [&] { mode(base_, 0777); },
       "BASE/home", ""},
      {"a directory writable by others",
       [&] { mode(home_ + "/.ssh", 0757); }, "BASE/home/.ssh",
       "bad ownership or modes for directory BASE/home/.ssh"},
      {"outside the home, up to the first bad directory above it",
       [&] {
         std::filesystem::create_directories(base_ + "/keys/alice");
         mode(base_ + "/keys", 0755);
         mode(base_ + "/keys/alice", 0755);
         mode(base_, 0757);
       },
       "BASE/keys/alice", "bad ownership or modes for directory BASE"},
      {"a link is resolved first: the target counts, not the link's place",
       [&] {
         // The link sits in a 0777 directory but leads to .ssh in the home, where the walk stops
         // before reaching base_.
         mode(base_, 0777);
         std::filesystem::create_directory_symlink(home_ + "/.ssh",
                                                   base_ + "/link");
       },
       "BASE/link", ""},
      {"a missing directory", [] {}, "BASE/home/.ssh/missing",
       "realpath BASE/home/.ssh/missing failed: No such file or directory"},
      {"a file where the directory should be", [] {},
       "BASE/home/.ssh/authorized_keys",
       "bad ownership or modes for directory BASE/home/.ssh/authorized_keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base_);
    prepare();
    c.change();
    auto expand = [&](std::string text) {
      for (std::size_t at; (at = text.find("BASE")) != std::string::npos;)
        text.replace(at, 4, base_);
      return text;
    };
    EXPECT_EQ(strictModesDirectoryProblem(expand(c.dir), ::geteuid(), home_),
              expand(c.problem));
  }
}

// Whether group 0 lists no member but root and is no other account's
// primary group, as on Debian.
bool rootAloneInItsGroup() {
  // Without an entry for group 0 its members cannot be known, so the answer is false and the
  // caller skips.
  const struct group* group = ::getgrgid(0);
  if (group == nullptr)
    return false;
  // gr_mem ends with a null pointer. Root may be listed by name or not; both count as alone.
  for (char** member = group->gr_mem; member && *member; ++member)
    if (std::string_view(*member) != "root")
      return false;
  bool alone = true;
  ::setpwent();
  // An account with primary group 0 counts against root unless its uid is 0 too. The loop reads to
  // the end instead of returning early, so endpwent is reached.
  while (const struct passwd* entry = ::getpwent())
    alone = alone && (entry->pw_gid != 0 || entry->pw_uid == 0);
  ::endpwent();
  return alone;
}

// Root's files and those of the account logging in are accepted, another owner's are not, and a
// group write bit passes only when the group comes down to the owner alone.
TEST_F(StrictModesTest, OnlyRootAndTheAccountMayOwnTheWay) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving files to other accounts takes root";
  const std::optional<uid_t> account = test::unusedUid();
  if (!account)
    GTEST_SKIP() << "no unused uid in 60000-64999";
  // Serves both as a foreign owner and as the default group without members, so it must be free as
  // a uid and as a gid. With account 60000 it is 60001.
  const uid_t other = *account + 1;
  if (::getpwuid(other) != nullptr || ::getgrgid(other) != nullptr)
    GTEST_SKIP() << "uid and gid " << other << " are taken";
  if (!rootAloneInItsGroup())
    GTEST_SKIP() << "group 0 has members besides root, which Debian never "
                    "gives it";
  struct Case {
    const char* name;
    // Applied with giveTo, which sets the group to the same number as the uid. "" is the home
    // itself; paths not listed stay root's.
    std::vector<std::pair<std::string, uid_t>> owners; // relative to home
    std::string problem; // with HOME for home_; "" when accepted
    // A directory or file made writable by `group`: by default one with no
    // entry, which therefore has no members, never the owner's private
    // group.
    std::string groupWritable = {};
    // Optional because 0 is a real choice here, root's group; an empty value means the group
    // numbered `other`.
    std::optional<gid_t> group = {};
    // The account that logs in, when not the one without an entry.
    std::optional<uid_t> login = {};
  };
  // At most five digits, which keeps the names short: pid 1234567 gives "hcsm34567".
  const std::string suffix = std::to_string(::getpid() % 100000);
  // Gives -1 for a group that has no entry. chown takes -1 as "leave the group alone", so a row
  // using it would test the wrong group; the assertions below stop the test before that.
  const auto gidOf = [](const test::ThrowawayGroup& group) -> gid_t {
    const struct group* entry = ::getgrnam(group.name().c_str());
    return entry == nullptr ? static_cast<gid_t>(-1) : entry->gr_gid;
  };
  const test::ThrowawayGroup pair("hcsm" + suffix, "daemon,bin");
  ASSERT_EQ(pair.error(), "");
  const gid_t pairGid = gidOf(pair);
  ASSERT_NE(pairGid, static_cast<gid_t>(-1));
  // An account with a name, for the groups that list it: with another
  // account, listed before it and after it; alone; and a group that lists
  // nobody and is nobody's primary group, as the groups of setgid programs.
  const test::ThrowawayAccount named("hcsa" + suffix, home_);
  ASSERT_EQ(named.error(), "");
  const uid_t n = named.uid();
  const test::ThrowawayGroup namedLast("hcsl" + suffix, "daemon," + named.name());
  const test::ThrowawayGroup namedFirst("hcsf" + suffix, named.name() + ",daemon");
  const test::ThrowawayGroup namedAlone("hcso" + suffix, named.name());
  const test::ThrowawayGroup daemonAlone("hcsd" + suffix, "daemon");
  const test::ThrowawayGroup nobody("hcsn" + suffix, "");
  for (const test::ThrowawayGroup* group :
       {&namedLast, &namedFirst, &namedAlone, &daemonAlone, &nobody}) {
    ASSERT_EQ(group->error(), "");
    ASSERT_NE(gidOf(*group), static_cast<gid_t>(-1)) << group->name();
  }
  // With all three paths owned by the account that logs in, ownership passes and the group write
  // bit alone decides.
  const std::vector<std::pair<std::string, uid_t>> allNamed = {
      {"", n}, {"/.ssh", n}, {"/.ssh/authorized_keys", n}};
  const std::string badFile =
      "bad ownership or modes for file HOME/.ssh/authorized_keys";
  const std::string badSsh = "bad ownership or modes for directory HOME/.ssh";
  // Compare the rows for a group that lists nobody: refused when it is no account's primary group,
  // accepted when it is the owner's.
  const Case cases[] = {
      {"all root's", {}, ""},
      {"all the account's",
       {{"", *account}, {"/.ssh", *account},
        {"/.ssh/authorized_keys", *account}},
       ""},
      {"the file another account's",
       {{"/.ssh/authorized_keys", other}},
       "bad ownership or modes for file HOME/.ssh/authorized_keys"},
      {"the ssh directory another account's",
       {{"/.ssh", other}},
       "bad ownership or modes for directory HOME/.ssh"},
      {"the home another account's", {{"", other}},
       "bad ownership or modes for directory HOME"},
      {"the ssh directory writable by a group without members",
       {{"", *account}, {"/.ssh", *account}},
       "bad ownership or modes for directory HOME/.ssh", "/.ssh"},
      {"the file writable by a group without members",
       {{"/.ssh/authorized_keys", *account}},
       "bad ownership or modes for file HOME/.ssh/authorized_keys",
       "/.ssh/authorized_keys"},
      {"a root directory writable by a group without members",
       {}, "bad ownership or modes for directory HOME", "/"},
      // Debian's rule: a group whose one member is the owner is the
      // owner's own, and root's group holds root alone.
      {"a root directory writable by root's group, root its one member",
       {}, "", "/", 0},
      {"a root directory writable by a group of two accounts",
       {}, "bad ownership or modes for directory HOME", "/", pairGid},
      {"the file writable by a group of two, its owner listed last",
       allNamed, badFile, "/.ssh/authorized_keys", gidOf(namedLast), n},
      {"the file writable by a group of two, its owner listed first",
       allNamed, badFile, "/.ssh/authorized_keys", gidOf(namedFirst), n},
      {"the ssh directory writable by a group of two, its owner listed last",
       allNamed, badSsh, "/.ssh", gidOf(namedLast), n},
      {"the ssh directory writable by a group of two, its owner listed first",
       allNamed, badSsh, "/.ssh", gidOf(namedFirst), n},
      {"the file writable by a group that lists nobody",
       allNamed, badFile, "/.ssh/authorized_keys", gidOf(nobody), n},
      {"the ssh directory writable by a group that lists nobody",
       allNamed, badSsh, "/.ssh", gidOf(nobody), n},
      {"the file writable by a group whose one member is another account",
       allNamed, badFile, "/.ssh/authorized_keys", gidOf(daemonAlone), n},
      {"the ssh directory writable by a group whose one member is another "
       "account",
       allNamed, badSsh, "/.ssh", gidOf(daemonAlone), n},
      {"the file writable by a group whose one member is its owner",
       allNamed, "", "/.ssh/authorized_keys", gidOf(namedAlone), n},
      {"the ssh directory writable by a group whose one member is its owner",
       allNamed, "", "/.ssh", gidOf(namedAlone), n},
      {"the file writable by its owner's primary group",
       allNamed, "", "/.ssh/authorized_keys", named.gid(), n},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base_);
    prepare();
    // Has to come before the group step, because giveTo sets the group as well and would undo it.
    for (const auto& [relative, uid] : c.owners)
      ASSERT_EQ(test::giveTo(home_ + relative, uid), "");
    if (!c.groupWritable.empty()) {
      // "/" stands for the home here, since "" already means that nothing is made group-writable.
      const std::string target = home_ + c.groupWritable;
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      // Passes the owner just read back in, so only the group changes.
      ASSERT_EQ(::chown(target.c_str(), st.st_uid, c.group.value_or(other)),
                0);
      // Adds group write to the mode the path has: 0600 becomes 0620 and 0755 becomes 0775. The
      // mask drops the file type bits from st_mode.
      ASSERT_EQ(::chmod(target.c_str(), (st.st_mode & 07777) | 020), 0);
    }
    std::string want = c.problem;
    if (const auto at = want.find("HOME"); at != std::string::npos)
      want.replace(at, 4, home_);
    // Without a login of its own, a row is judged for the account that has no entry; root's files
    // pass for either.
    EXPECT_EQ(strictModesProblem(keys_, c.login.value_or(*account), home_),
              want);
  }
}

} // namespace
} // namespace haldrin
