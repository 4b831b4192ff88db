/*
 * Runs writeAuthorizedKeys against real files in a temporary directory and compares bytes, modes,
 * inodes, error texts and leftover temporary files with what each setup calls for. Plain writes
 * pass a path, keys and a deadline; tracked ones add a ledger of line digests and also look at the
 * changes reported back. Two callbacks steer a run from inside: one is called before the rename,
 * where a test plays a second writer, and one is given the proposed changes and may refuse them.
 * Setups that need a process-wide limit or another account run in a child, which reports through a
 * string that is empty on success. The last test covers only the default path taken from HOME.
 */
#include "authorized_keys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fingerprint.h"
#include "test_util.h"

namespace haldrin {
namespace {

using namespace std::string_literals;
using test::ChildUser;
using test::fileMode;
using test::readFile;
using test::runInChild;
using test::ScopedEnv;
using test::ScopedUmask;
using test::writeFile;

// What a ledger holds for `lines`.
LineList digests(const LineList& lines) {
  LineList out;
  // Order and repeats carry over, so the result can be compared directly with the `recorded` list
  // of a write as well as serve as a ledger.
  for (const std::string& line : lines)
    out.push_back(lineDigest(line));
  return out;
}

// A write that prunes with `ledger`, which must outlive it.
Tracking pruning(const LineList& ledger) {
  // Only the address is stored. This is why the tests name their ledger as a local first:
  // `pruning(digests(...))` kept in a variable would point at a destroyed list.
  return Tracking{.ledger = &ledger, .prune = Prune::Yes};
}

// Adds two helpers to the temporary directory: one lists what a write did not clean up, the other
// plays a competitor. Both depend on the naming of files beside authorized_keys, so a new
// temporary or lock name has to be matched here too.
class AuthorizedKeysTest : public test::TempDirTest {
protected:
  // Temporary files left in `d`; not the lock file, which stays.
  std::vector<std::string> leftovers(const std::string& d) const {
    std::vector<std::string> found;
    // With an error_code, a directory that cannot be opened gives an empty iteration instead of an
    // exception, so a missing directory counts as having no leftovers.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(d, ec)) {
      const std::string name = entry.path().filename().string();
      // The leading dot keeps authorized_keys itself and the ".other" files of the competing
      // writer out of the list. The lock file shares the prefix and has to be excluded by its full
      // name.
      if (name.starts_with(".authorized_keys.") &&
          name != ".authorized_keys.haldrin-client-lock")
        found.push_back(name);
    }
    return found;
  }

  // Replaces `file` as another writer that takes no lock does: a whole new
  // file renamed into place.
  static void replaceAsAnotherWriter(const std::string& file,
                                     const std::string& content) {
    // The new content is built in the same directory, so the rename stays within one file system
    // and swaps the path to a new inode in one step; a reader sees the old file or the new one,
    // not a mixture.
    writeFile(file + ".other", content);
    std::filesystem::rename(file + ".other", file);
  }
};

// Lines of the file come first, trimmed at both ends, without blanks and without repeats, in the
// order in which they first appear; keys not yet there follow in their own order. In the first
// case "a" is kept, the blank line and the second "a" go, "b" is appended and the key "a" is
// already present, which gives "a\nb\n". Comments are treated like other lines, so the second "#
// laptop" goes too.
TEST_F(AuthorizedKeysTest, MergesIntoTheFileKeepingItsLines) {
  struct Case {
    const char* name;
    std::string before;
    LineList keys;
    std::string after;
  };
  const Case cases[] = {
      {"repeats and blanks", "a\n\na\n", {"b", "a"}, "a\nb\n"},
      {"CRLF becomes LF", "k1\r\nk2\r\n", {"k2"}, "k1\nk2\n"},
      {"comments keep their place",
       "# laptop\nk1\n# laptop\n  # phone  \nk2\n",
       {"k3", "k1"},
       "# laptop\nk1\n# phone\nk2\nk3\n"},
      {"key gone from the service stays", "old\n", {"new"}, "old\nnew\n"},
      {"byte-order mark stays first", "\xef\xbb\xbfk1\nk2", {"k3"},
       "\xef\xbb\xbfk1\nk2\nk3\n"},
      {"keys with options and inner spaces",
       "command=\"x y\" ssh-ed25519 AAAA  me@host\n",
       {"ssh-rsa BBBB"},
       "command=\"x y\" ssh-ed25519 AAAA  me@host\nssh-rsa BBBB\n"},
      {"no new keys, no final line feed", "k1", {}, "k1\n"},
  };
  const std::string file = path("home/.ssh/authorized_keys");
  for (const Case& c : cases) {
    writeFile(file, c.before);
    const auto st = writeAuthorizedKeys(file, KeyList(c.keys), test::runDeadline());
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    EXPECT_EQ(readFile(file), c.after) << c.name;
  }
  EXPECT_TRUE(leftovers(path("home/.ssh")).empty());
}

// A file is written only when the merge holds a line: one of blank lines
// alone, with no key to add, stays as it is, and no file is made for
// nothing.
TEST_F(AuthorizedKeysTest, WritesTheMergeOnlyWhenItHoldsALine) {
  struct Case {
    const char* name;
    std::optional<std::string> before, after; // nullopt: no file
    LineList keys;
  };
  // Keys are compared after trimming: " k1", "k1" and "k2\r" come down to k1 and k2, while "\t"
  // and "" come down to nothing and count as no key.
  const Case cases[] = {
      {"no file, and keys", std::nullopt, "k1\nk2\n", {" k1", "k1", "k2\r"}},
      {"no file, and blank keys", std::nullopt, std::nullopt, {"\t", ""}},
      {"blank lines and no key", "\n \r\n\n", "\n \r\n\n", {" "}},
      {"blank lines and a key", "\n \r\n\n", "k1\n", {"k1"}},
      {"lines and keys", "# c\nk1\r\n\n", "# c\nk1\nk2\n", {"k2", "k1"}},
  };
  const std::string file = path("authorized_keys");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so the result of the one before has to go first. Removing a path
    // that does not exist is no error, which lets the first case through.
    std::filesystem::remove(file);
    if (c.before)
      writeFile(file, *c.before);
    const auto st = writeAuthorizedKeys(file, KeyList(c.keys),
                                        test::runDeadline());
    ASSERT_TRUE(st) << st.error().text();
    // Checks both directions: a file made for nothing fails here just as a missing one does.
    ASSERT_EQ(std::filesystem::exists(file), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(readFile(file), *c.after);
    }
  }
}

// A key is one item in the list but is read back by lines. After the first write the file holds
// "a" and "b", neither equal to "a\nb", so the second write appends the key again. The third reads
// a, b, a, b, drops the repeats to a, b and appends the key once more, which gives the same bytes:
// growth stops there.
TEST_F(AuthorizedKeysTest, KeyWithLineFeedIsAppendedOnceMore) {
  const std::string file = path("authorized_keys");
  ASSERT_TRUE(writeAuthorizedKeys(file, {"a\nb"}, test::runDeadline()));
  EXPECT_EQ(readFile(file), "a\nb\n");
  ASSERT_TRUE(writeAuthorizedKeys(file, {"a\nb"}, test::runDeadline()));
  EXPECT_EQ(readFile(file), "a\nb\na\nb\n");
  ASSERT_TRUE(writeAuthorizedKeys(file, {"a\nb"}, test::runDeadline()));
  EXPECT_EQ(readFile(file), "a\nb\na\nb\n");
}

TEST_F(AuthorizedKeysTest, NothingToWriteLeavesEverythingUntouched) {
  const std::string file = path("authorized_keys");
  writeFile(file, "");
  // The times are set by hand so that a rewrite shows even when it falls within the same clock
  // tick as the setup; a file just written could otherwise carry an equal time.
  const timespec old[2] = {{1000000000, 123}, {1000000000, 456}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // An empty list and a list of nothing but blank keys have to behave alike, since blank keys drop
  // out before the decision to write.
  for (const LineList& keys : {LineList{}, LineList{"", " \t", "\r"}}) {
    ASSERT_TRUE(writeAuthorizedKeys(file, KeyList(keys), test::runDeadline()));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // The inode and the modification time catch different mistakes: a replacement by rename
    // changes the first, a rewrite in place changes the second even when the content stays empty.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_size, 0);
  }
  EXPECT_TRUE(leftovers(dir()).empty());

  // A missing file and no keys: not even the directories appear.
  ASSERT_TRUE(writeAuthorizedKeys(path("new/.ssh/authorized_keys"), {" "},
                                  test::runDeadline()));
  EXPECT_FALSE(std::filesystem::exists(path("new")));
}

TEST_F(AuthorizedKeysTest, NewFileIs0600InNewDirectoriesUnderAnyUmask) {
  // Mask 0 is the strictest case for the file, as a mode wider than 0600 would come through
  // unchanged. Directories do follow the mask: 0755 becomes 0700 under 077 and stays 0755 under
  // 002 and 022.
  const mode_t masks[] = {0, 002, 022, 077};
  for (mode_t mask : masks) {
    ScopedUmask umask(mask);
    // The mask is printed in decimal, so 022 gives "home18". The name only has to differ per mask,
    // so that each round starts without directories.
    const std::string home = path("home" + std::to_string(mask));
    const std::string file = home + "/.ssh/authorized_keys";
    ASSERT_TRUE(writeAuthorizedKeys(file, {"k1"}, test::runDeadline()));
    EXPECT_EQ(readFile(file), "k1\n");
    EXPECT_EQ(fileMode(file), 0600u) << "umask " << std::oct << mask;
    EXPECT_EQ(fileMode(home), 0755u & ~mask) << "umask " << std::oct << mask;
    EXPECT_EQ(fileMode(home + "/.ssh"), 0755u & ~mask);
  }
}

TEST_F(AuthorizedKeysTest, KeepsPermissionBitsButNotSpecialBits) {
  // A mode passed only when a file is created would be cut by this mask, 0644 down to 0600.
  // Getting 0644 back shows that the mode is applied regardless of the umask.
  ScopedUmask umask(077);
  const std::string file = path("authorized_keys");
  const std::pair<mode_t, mode_t> cases[] = {
      {0644, 0644}, {0666, 0666}, {04644, 0644}, {02640, 0640},
      {01600, 0600}, {0400, 0400},  {0, 0},
  };
  for (const auto& [before, after] : cases) {
    // A file left at 0400 or 0 by the case before could not be opened for writing by an ordinary
    // owner. Removing it needs permission on the directory alone.
    std::filesystem::remove(file);
    writeFile(file, "k1\n");
    ASSERT_EQ(::chmod(file.c_str(), before), 0);
    struct stat old {};
    ASSERT_EQ(::stat(file.c_str(), &old), 0);
    const auto st = writeAuthorizedKeys(file, {"k2"}, test::runDeadline());
    // Of these cases only the last, mode 0, has no owner read bit. Root reads it all the same and
    // goes on to the checks below, where the mode has to stay 0.
    if (::geteuid() != 0 && (before & 0400) == 0) {
      // Unreadable to its own owner: the read fails and nothing changes.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().sysErrno(), EACCES);
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(fileMode(file), after) << std::oct << before;
    EXPECT_EQ(readFile(file), "k1\nk2\n");
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    // The old inode is in use until the rename, so the new file cannot have been given the same
    // number by chance.
    EXPECT_NE(now.st_ino, old.st_ino) << "replaced, not rewritten in place";
  }
  EXPECT_TRUE(leftovers(dir()).empty());
}

TEST_F(AuthorizedKeysTest, SymlinkIsReadThroughAndReplacedByARegularFile) {
  const std::string target = path("shared/keys");
  writeFile(target, "k1\n");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const std::string link = path("home/.ssh/authorized_keys");
  std::filesystem::create_directories(path("home/.ssh"));
  // The link text is resolved from the directory that holds the link: two levels up from
  // home/.ssh, then shared/keys.
  ASSERT_EQ(::symlink("../../shared/keys", link.c_str()), 0);

  ASSERT_TRUE(writeAuthorizedKeys(link, {"k2"}, test::runDeadline()));
  struct stat st {};
  // stat would follow a link and report a regular file either way; lstat looks at the path itself.
  // The rename replaces the link, not what it points to, so the target keeps "k1\n" while its
  // content and its mode 0640 pass to the new file.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(link), "k1\nk2\n");
  EXPECT_EQ(readFile(target), "k1\n");
}

TEST_F(AuthorizedKeysTest, DirectoryAtPathFailsAndWritesNothing) {
  const std::string file = path("home/.ssh/authorized_keys");
  // The last component becomes a directory as well, so authorized_keys exists but is not a file.
  ASSERT_TRUE(std::filesystem::create_directories(file));
  const auto st = writeAuthorizedKeys(file, {"k1"}, test::runDeadline());
  ASSERT_FALSE(st);
  // A directory can be opened for reading, so no system call need fail here; the expected message
  // speaks of the file type and carries no errno text.
  EXPECT_EQ(st.error().text(), file + ": not a regular file");
  EXPECT_TRUE(std::filesystem::is_empty(file));
  EXPECT_TRUE(leftovers(path("home/.ssh")).empty());
}

TEST_F(AuthorizedKeysTest, RegularFileInThePathFails) {
  const std::string blocker = path("home/.ssh");
  // With a regular file where a directory belongs, the lookup below it gives ENOTDIR and not
  // ENOENT. The run must not take that for a missing file and start making directories.
  writeFile(blocker, "not a directory");
  const auto st = writeAuthorizedKeys(blocker + "/authorized_keys", {"k"},
                                        test::runDeadline());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), ENOTDIR);
  // The path that was given, not the directory in the way.
  EXPECT_EQ(st.error().text(), "open " + blocker + "/authorized_keys: " +
                                   std::strerror(ENOTDIR));
  EXPECT_EQ(readFile(blocker), "not a directory");
  EXPECT_TRUE(leftovers(path("home")).empty());
}

// A directory on the way that is a link to nowhere (a file system not yet
// mounted, say) is not made behind it, as "mkdir -p" would not; through a
// link to a directory that exists, the missing ones are made there.
TEST_F(AuthorizedKeysTest, DirectoriesAreNotMadeBehindALinkToNowhere) {
  ASSERT_TRUE(std::filesystem::create_directories(path("home")));
  ASSERT_TRUE(std::filesystem::create_directories(path("mnt")));
  // The link text counts from home, so it leads to mnt/keys/ssh, and not even mnt/keys exists yet.
  std::filesystem::create_directory_symlink("../mnt/keys/ssh",
                                            path("home/.ssh"));
  const auto st = writeAuthorizedKeys(path("home/.ssh/authorized_keys"),
                                        {"k"}, test::runDeadline());
  ASSERT_FALSE(st);
  // mkdir does not follow a link in the last component: the name is taken, hence EEXIST, although
  // opening a file below it finds nothing. The message names the link, not its target.
  EXPECT_EQ(st.error().text(),
            "mkdir " + path("home/.ssh") + ": " + std::strerror(EEXIST));
  EXPECT_TRUE(std::filesystem::is_empty(path("mnt")));

  // Now the link resolves and only "sub" is missing, so that one directory is made in the link's
  // target.
  std::filesystem::create_directory(path("mnt/keys"));
  std::filesystem::create_directory(path("mnt/keys/ssh"));
  ASSERT_TRUE(writeAuthorizedKeys(path("home/.ssh/sub/authorized_keys"),
                                  {"k"}, test::runDeadline()));
  EXPECT_EQ(readFile(path("mnt/keys/ssh/sub/authorized_keys")), "k\n");
}

TEST_F(AuthorizedKeysTest, FailedWriteKeepsTheOldFile) {
  const std::string file = path("authorized_keys");
  writeFile(file, "k1\n");
  // The file size limit and the signal disposition belong to the whole process; set here in the
  // parent, they would also hit the tests that follow.
  EXPECT_EQ(runInChild(ChildUser::Same, [&]() -> std::string {
              // Going over the limit raises SIGXFSZ, which by default kills the process. Ignored,
              // it lets the write return to the caller, so that the error path can be seen.
              std::signal(SIGXFSZ, SIG_IGN);
              // The merge "k1\nk2\n" is 6 bytes. With a limit of 4 the kernel accepts the first 4
              // and returns that count, which is why a short write is expected and not an errno
              // text.
              const rlimit lim{4, 4};
              if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                return "setrlimit failed";
              const auto st =
                  writeAuthorizedKeys(file, {"k2"}, test::runDeadline());
              if (st)
                return "wrote past the file size limit";
              // The rest of the temporary name is left open, so only the two ends of the message
              // are compared.
              if (!st.error().text().starts_with("write " + dir().string() +
                                                 "/.authorized_keys.") ||
                  !st.error().text().ends_with(": short write"))
                return "unexpected error: " + st.error().text();
              return "";
            }),
            "");
  EXPECT_EQ(readFile(file), "k1\n");
  EXPECT_TRUE(leftovers(dir()).empty());
}

TEST_F(AuthorizedKeysTest, UnreadableFileFailsWithThePath) {
  // The child may run as another account and needs to pass through this directory to reach the
  // file.
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  const std::string file = path("authorized_keys");
  writeFile(file, "k1\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // Either way reading has to be the only obstacle. As root, the file stays root's at 0600 and the
  // directory goes to 65534, the account of the child, so a replacement could be renamed in.
  // Otherwise the child is the owner, and 0200 takes away its read bit. A run that took an
  // unreadable file for an empty one would then succeed and lose k1.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0); // writable dir
  } else {
    ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
  }

  EXPECT_EQ(runInChild(ChildUser::Unprivileged, [&]() -> std::string {
              const auto st =
                  writeAuthorizedKeys(file, {"k2"}, test::runDeadline());
              if (st)
                return "wrote over an unreadable file";
              const std::string want =
                  "open " + file + ": " + std::strerror(EACCES);
              // On a mismatch the actual message is returned, so that the failure in the parent
              // shows it.
              return st.error().text() == want ? "" : st.error().text();
            }),
            "");
  EXPECT_TRUE(leftovers(dir()).empty());
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(readFile(file), "k1\n");
}

TEST_F(AuthorizedKeysTest, KeepsTheOwnerAndGroupOfAnotherAccountsFile) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "a file of another account can only be set up as root";
  const std::string file = path("home/.ssh/authorized_keys");
  writeFile(file, "k1\n");
  // The replacement is a new inode, which root creates as its own, so the owner has to be carried
  // over. With mode 0600 kept and the owner lost, the account could no longer read its own file.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  ASSERT_TRUE(writeAuthorizedKeys(file, {"k2"}, test::runDeadline()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(file), "k1\nk2\n");

  // A new file belongs to whoever runs the program.
  const std::string fresh = path("other/authorized_keys");
  ASSERT_TRUE(writeAuthorizedKeys(fresh, {"k"}, test::runDeadline()));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(AuthorizedKeysTest, OwnerThatCannotBeKeptIsNotAnError) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "a file of another account can only be set up as root";
  // Root's file in a directory that an unprivileged account may write.
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  const std::string d = path("d");
  ASSERT_TRUE(std::filesystem::create_directory(d));
  // Owning the directory is enough to replace an entry in it, whoever owns the file; 0644 below
  // lets the child read the old content.
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  const std::string file = d + "/authorized_keys";
  writeFile(file, "k1\n");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  EXPECT_EQ(runInChild(ChildUser::Unprivileged, [&]() -> std::string {
              const auto st =
                  writeAuthorizedKeys(file, {"k2"}, test::runDeadline());
              return st ? "" : st.error().text();
            }),
            "");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // An unprivileged process cannot give a file to root, so the new one belongs to the child's
  // account. Content and permission bits still have to carry over.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(file), "k1\nk2\n");
  EXPECT_TRUE(leftovers(d).empty());
}

// Another writer that takes no lock changes the file between the read and
// the rename, through the test seam of writeAuthorizedKeys: the run reads
// and merges again, so that nothing the other writer added is lost.
TEST_F(AuthorizedKeysTest, FileChangedBeforeTheRenameIsMergedAgain) {
  const std::string file = path("home/.ssh/authorized_keys");
  auto replaceWith = [&](const std::string& content) {
    replaceAsAnotherWriter(file, content);
  };
  struct Case {
    const char* name;
    std::optional<std::string> before; // nullopt: no file
    // What the other writer does on the given call of the seam (1, 2, ...).
    std::function<void(int)> other;
    std::string after;
  };
  const Case cases[] = {
      {"replaced once", "k1\n",
       [&](int call) {
         if (call == 1)
           replaceWith("k1\nother\n");
       },
       "k1\nother\nk2\n"},
      {"appended to in place once", "k1\n",
       [&](int call) {
         // Appending keeps the inode, so a comparison of inode numbers alone would miss this
         // change.
         if (call == 1)
           std::ofstream(file, std::ios::app) << "other\n";
       },
       "k1\nother\nk2\n"},
      {"created meanwhile", std::nullopt,
       [&](int call) {
         // The first try found no file and merged k2 alone. Renaming that over the new file would
         // drop "other", so a file that appears counts as a change too.
         if (call == 1)
           replaceWith("other\n");
       },
       "other\nk2\n"},
      {"replaced twice", "k1\n",
       [&](int call) {
         // Calls 1 and 2 spoil two tries and the third goes through. "other1" is absent from the
         // result because the second replacement had already dropped it, not because of the merge.
         if (call <= 2)
           replaceWith("k1\nother" + std::to_string(call) + "\n");
       },
       "k1\nother2\nk2\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(path("home"));
    std::filesystem::create_directories(path("home/.ssh"));
    if (c.before)
      writeFile(file, *c.before);
    int calls = 0;
    // The empty argument is the tracking, so this is a plain write; the callback for the moment
    // before the rename comes after it.
    const auto st = writeAuthorizedKeys(file, {"k2"}, test::runDeadline(), {},
                                        [&] { c.other(++calls); });
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    EXPECT_EQ(readFile(file), c.after) << c.name;
    EXPECT_GE(calls, 2) << c.name << ": the file was not read again";
    EXPECT_TRUE(leftovers(path("home/.ssh")).empty()) << c.name;
  }
}

TEST_F(AuthorizedKeysTest, FileChangedAtEveryTryFailsWithThePath) {
  const std::string file = path("authorized_keys");
  writeFile(file, "k1\n");
  int calls = 0;
  // Each call writes different content, so no try finds the file as it was read. After the third
  // the run gives up, and the file holds what the other writer left last, "k1\nother3\n", without
  // k2.
  const auto st =
      writeAuthorizedKeys(file, {"k2"}, test::runDeadline(), {}, [&] {
        ++calls;
        writeFile(file + ".other", "k1\nother" + std::to_string(calls) + "\n");
        std::filesystem::rename(file + ".other", file);
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            file + ": changed by another writer in each of 3 tries");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(readFile(file), "k1\nother3\n");
  EXPECT_TRUE(leftovers(dir()).empty());
}

// Runs take turns on the lock file beside the file, which is the account's
// alone: one that finds it locked waits, and gives up when the run's
// deadline has passed. The file and its directory, which others may be
// able to open, are not what the runs lock: a lock on them holds no run
// back.
TEST_F(AuthorizedKeysTest, WaitsForTheLockFileUntilTheDeadline) {
  const std::string d = path("home/.ssh");
  const std::string file = d + "/authorized_keys";
  const std::string lock = d + "/.authorized_keys.haldrin-client-lock";
  writeFile(file, "k1\n");
  std::vector<int> others;
  for (const std::string& other : {d, file}) {
    others.push_back(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(others.back(), 0) << other;
    // flock belongs to the open file description, so these locks last until the descriptors are
    // closed, and they would block a lock taken through another open even in the same process.
    ASSERT_EQ(::flock(others.back(), LOCK_EX | LOCK_NB), 0) << other;
  }
  // The short deadline turns a run that did wait for one of these locks into a quick failure
  // instead of a long stall.
  const auto free = writeAuthorizedKeys(
      file, {"k2"}, Deadline::after(std::chrono::milliseconds(100)));
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_EQ(readFile(file), "k1\nk2\n");
  for (const int other : others)
    ::close(other);
  // The lock file stays, the run's alone.
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  const int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // LOCK_NB also checks that the run before released its lock: were it still held, this call would
  // fail at once.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto late = writeAuthorizedKeys(
      file, {"k3"}, Deadline::after(std::chrono::milliseconds(100)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "lock " + lock +
                                     ": still held by another writer when "
                                     "the run deadline passed");
  EXPECT_EQ(readFile(file), "k1\nk2\n");

  // Let go while the next run waits: it goes on.
  std::thread release([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(held);
  });
  const auto waited = writeAuthorizedKeys(file, {"k3"}, test::runDeadline());
  // The join comes before the assertion, since a failed ASSERT returns from the test and
  // destroying a thread that is still joinable ends the process.
  release.join();
  ASSERT_TRUE(waited) << waited.error().text();
  EXPECT_EQ(readFile(file), "k1\nk2\nk3\n");
  EXPECT_TRUE(leftovers(d).empty());
}

// The writer's limit is the reader's: a merge the next run could not read
// back is refused before anything is written, and the file stays as it
// was, byte for byte; one of exactly the limit is written.
TEST_F(AuthorizedKeysTest, AMergeLargerThanTheNextRunReadsIsRefused) {
  const std::string d = path("home/.ssh");
  const std::string file = d + "/authorized_keys";
  const std::string old = "# by hand\nk1 old\n"; // 17 bytes
  struct Case {
    const char* name;
    std::optional<std::string> before; // nullopt: no file, no directory
    KeyList keys;
    std::size_t limit;
    bool written;
  };
  // "k2 new" and its line feed add 7 bytes: 17 + 7 = 24, one over a limit of 23 and just within
  // 24. The new file would be 7 bytes against a limit of 6.
  const Case cases[] = {
      {"one byte more than the limit", old, {"k2 new"}, 23, false},
      {"exactly the limit", old, {"k2 new"}, 24, true},
      {"a new file in a missing directory", std::nullopt, {"k2 new"}, 6,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path("home"));
    if (c.before) {
      writeFile(file, *c.before);
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    }
    // The empty arguments are the tracking, the callback before the rename and the check of the
    // changes; only the limit differs from a plain write.
    const auto st = writeAuthorizedKeys(file, c.keys, test::runDeadline(), {},
                                        {}, {}, KeyFileLimits{c.limit});
    if (c.written) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(readFile(file), old + "k2 new\n");
      continue;
    }
    ASSERT_FALSE(st);
    // The plain sum holds because the old content ends in a line feed and has no blank, repeated
    // or padded lines that the merge would shorten.
    const std::size_t size = (c.before ? c.before->size() : 0) + 7;
    EXPECT_EQ(st.error().text(),
              file + ": the merged file would be " + std::to_string(size) +
                  " bytes, more than the " + std::to_string(c.limit) +
                  " bytes that the next run reads back: nothing was "
                  "written; remove keys at the key service or lines from "
                  "the file");
    if (c.before) {
      EXPECT_EQ(readFile(file), *c.before);
      EXPECT_EQ(fileMode(file), 0640u);
      EXPECT_TRUE(leftovers(d).empty());
    } else {
      // The size has to be judged before the directories are made, or a refused run would leave an
      // empty home/.ssh behind.
      EXPECT_FALSE(std::filesystem::exists(path("home")));
    }
  }
  // A limit in whole MiB is named in MiB and in bytes, beside the size.
  const std::string large = std::string(1048570, 'x') + "\n";
  // 1048570 characters and a line feed make 1048571 bytes; 7 more give 1048578, two over the limit
  // of 1048576.
  writeFile(file, large);
  const auto refused =
      writeAuthorizedKeys(file, {"k2 new"}, test::runDeadline(), {}, {}, {},
                          KeyFileLimits{std::size_t{1} << 20});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            file + ": the merged file would be 1048578 bytes, more than the "
                   "1 MiB (1048576 bytes) that the next run reads back: "
                   "nothing was written; remove keys at the key service or "
                   "lines from the file");
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of a mebibyte each.
  EXPECT_TRUE(readFile(file) == large);
}

// The tracked write decides what to remove on the file as read in each try:
// a line that another writer removed or added meanwhile is judged on what
// the file holds when it is renamed over.
TEST_F(AuthorizedKeysTest, TrackedWriteDecidesAnewInEveryTry) {
  const std::string file = path("home/.ssh/authorized_keys");
  auto replaceWith = [&](const std::string& content) {
    replaceAsAnotherWriter(file, content);
  };
  struct Case {
    const char* name;
    std::string before;
    std::string other; // what the other writer leaves at the first try
    std::string after;
    LineList removed, recorded;
    std::size_t unchanged;
  };
  // The keys are k1 and k3 and the ledger holds k2. A line is removed when its digest is in the
  // ledger and its key is not listed, so "hand" stays in the second case. `unchanged` counts
  // listed keys found in the file: k1 alone there, k1 and k3 in the third case. That k3 was not
  // added by the run, so it is not recorded either.
  const Case cases[] = {
      {"a recorded line removed by hand meanwhile", "k1\nk2\n", "k1\n",
       "k1\nk3\n", {}, {"k3"}, 1},
      {"a line added by hand meanwhile", "k1\nk2\n", "k1\nk2\nhand\n",
       "k1\nhand\nk3\n", {"k2"}, {"k3"}, 1},
      {"the listed key written by hand meanwhile", "k1\nk2\n",
       "k1\nk2\nk3\n", "k1\nk3\n", {"k2"}, {}, 2},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(path("home"));
    writeFile(file, c.before);
    int calls = 0;
    std::vector<KeyChanges> checked;
    const LineList ledger = digests({"k2"});
    const auto changes = writeAuthorizedKeys(
        file, {"k1", "k3"}, test::runDeadline(), pruning(ledger), [&] {
          // Counted on every call, not only the first, so that the total below gives the number of
          // tries.
          if (++calls == 1)
            replaceWith(c.other);
        },
        [&](const KeyChanges& proposed) -> Status {
          checked.push_back(proposed);
          return {};
        });
    ASSERT_TRUE(changes) << c.name << ": " << changes.error().text();
    EXPECT_EQ(calls, 2) << c.name;
    EXPECT_EQ(readFile(file), c.after) << c.name;
    EXPECT_EQ(changes->removed, c.removed) << c.name;
    // `removed` holds the lines themselves but `recorded` holds digests, hence the conversion on
    // one side only.
    EXPECT_EQ(changes->recorded, digests(c.recorded)) << c.name;
    // Each try is checked, the last with what it wrote.
    ASSERT_EQ(checked.size(), 2u) << c.name;
    EXPECT_EQ(checked.back().recorded, changes->recorded) << c.name;
    EXPECT_EQ(checked.back().removed, changes->removed) << c.name;
    EXPECT_EQ(changes->unchanged, c.unchanged) << c.name;
    EXPECT_TRUE(leftovers(path("home/.ssh")).empty()) << c.name;
  }
}

TEST_F(AuthorizedKeysTest, TrackedWriteKeepsModeAndWritesNothingWhenEmpty) {
  const std::string file = path("authorized_keys");
  writeFile(file, "k2\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // k2 is in the ledger and not among the keys, so it goes; k1 comes in, and the replaced file
  // keeps 0640.
  const LineList ledger = digests({"k2"});
  auto changes = writeAuthorizedKeys(file, {"k1"}, test::runDeadline(),
                                     pruning(ledger));
  ASSERT_TRUE(changes) << changes.error().text();
  EXPECT_EQ(readFile(file), "k1\n");
  EXPECT_EQ(fileMode(file), 0640u);

  // Nothing left to write: the file stays as it is, like the plain write.
  writeFile(file, "");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // The ledger names k1, but the file is already empty and no key is given: there is nothing to
  // remove, to add or to record, and the inode shows that no replacement took place.
  const LineList emptied = digests({"k1"});
  changes = writeAuthorizedKeys(file, {}, test::runDeadline(), pruning(emptied));
  ASSERT_TRUE(changes) << changes.error().text();
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(changes->recorded.empty());
  EXPECT_FALSE(std::filesystem::exists(path("new")));
}

// A refusal of the check leaves everything as it was: no directory made,
// no temporary file, the file as it stood.
TEST_F(AuthorizedKeysTest, TrackedWriteThatItsCheckRefusesChangesNothing) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> before; // nullopt: no file, no directory
  };
  const Case cases[] = {
      {"a file to change", "home/.ssh/authorized_keys", "k2\nhand\n"},
      {"a file to create where no directory is yet", "new/.ssh/authorized_keys",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string file = path(c.file);
    if (c.before)
      writeFile(file, *c.before);
    std::vector<std::string> added;
    const LineList ledger = digests({"k2"});
    const auto changes = writeAuthorizedKeys(
        file, {"k1"}, test::runDeadline(), pruning(ledger), {},
        [&](const KeyChanges& proposed) -> Status {
          // Copied into strings of its own, so that the comparison after the write does not depend
          // on how long the proposal lives.
          added.assign(proposed.added.begin(), proposed.added.end());
          // The text has to reach the caller unchanged, with no path put in front, as the
          // comparison below requires.
          return fail("no room in the ledger");
        });
    ASSERT_FALSE(changes) << c.name;
    EXPECT_EQ(changes.error().text(), "no room in the ledger") << c.name;
    EXPECT_EQ(added, std::vector<std::string>{"k1"}) << c.name;
    const std::filesystem::path parent =
        std::filesystem::path(file).parent_path();
    if (c.before) {
      EXPECT_EQ(readFile(file), *c.before) << c.name;
      EXPECT_TRUE(leftovers(parent).empty()) << c.name;
    } else {
      // Looks one level above .ssh, at "new", so that a partly made path is noticed too.
      EXPECT_FALSE(std::filesystem::exists(parent.parent_path())) << c.name;
    }
  }
}

TEST_F(AuthorizedKeysTest, TrackedWriteThatCannotRenameChangesNothing) {
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  const std::string d = path("d");
  ASSERT_TRUE(std::filesystem::create_directory(d));
  const std::string file = d + "/authorized_keys";
  writeFile(file, "k1\nk2\n");
  // The child needs to own the directory to create its temporary file there and to change the
  // directory's mode in the callback. Without root it already runs as the owner.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  const LineList ledger = digests({"k2"});
  // The child has to be unprivileged because root is not held back by mode 0555. A rename needs
  // write permission on the directory, while the temporary file was already made under 0755.
  EXPECT_EQ(runInChild(ChildUser::Unprivileged, [&]() -> std::string {
              // The temporary file is written; then the directory refuses
              // the rename.
              const auto changes = writeAuthorizedKeys(
                  file, {"k1"}, test::runDeadline(), pruning(ledger),
                  [&] { ::chmod(d.c_str(), 0555); });
              ::chmod(d.c_str(), 0755);
              if (changes)
                return "renamed into a read-only directory";
              if (!changes.error().text().starts_with("rename "))
                return "unexpected error: " + changes.error().text();
              return "";
            }),
            "");
  // Only the content is checked: while the directory is read-only, a temporary file in it cannot
  // be unlinked either.
  EXPECT_EQ(readFile(file), "k1\nk2\n");
}

TEST_F(AuthorizedKeysTest, DefaultPathFollowsHome) {
  struct Case {
    const char* home; // nullptr: unset
    std::string want;
  };
  // A HOME of nothing but white space, the ideographic space U+3000 included, counts as unset and
  // gives a relative path. White space around other text is part of the name and stays, as in "
  // /home/x ". Doubled slashes, a final slash and "." components are folded away, and "/" does not
  // lead to "//.ssh".
  const Case cases[] = {
      {nullptr, ".ssh/authorized_keys"},
      {"", ".ssh/authorized_keys"},
      {" \t\u3000", ".ssh/authorized_keys"},
      {"/home/deploy", "/home/deploy/.ssh/authorized_keys"},
      {"//home//deploy/", "/home/deploy/.ssh/authorized_keys"},
      {"/", "/.ssh/authorized_keys"},
      {" /home/x ", " /home/x /.ssh/authorized_keys"},
      {"relative/./home", "relative/home/.ssh/authorized_keys"},
  };
  for (const Case& c : cases) {
    ScopedEnv home("HOME", c.home);
    // A null pointer must not be streamed as a string, so the unset case is given a label of its
    // own.
    EXPECT_EQ(defaultAuthorizedKeysPath(), c.want)
        << (c.home ? c.home : "(unset)");
  }
}

} // namespace
} // namespace haldrin
