#include "atomic_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_util.h"

namespace haldrin {
namespace {

using test::ChildUser;
using test::fileMode;
using test::readFile;
using test::runInChild;
using test::ScopedUmask;
using test::writeFile;

class AtomicFileTest : public test::TempDirTest {
protected:
  // Names in `d` that start with `prefix`: leftover temporary files.
  static std::vector<std::string> leftovers(const std::string& d,
                                            const std::string& prefix) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(d, ec))
      if (entry.path().filename().string().starts_with(prefix))
        found.push_back(entry.path().filename().string());
    return found;
  }

  static ReplaceRequest request(const std::string& path,
                                std::string_view content, mode_t mode) {
    return ReplaceRequest{.path = path,
                          .prefix = ".state.",
                          .content = content,
                          .mode = mode,
                          .owner = std::nullopt};
  }
};

TEST_F(AtomicFileTest, SetsTheRequestedModeWhateverTheUmask) {
  const mode_t masks[] = {0, 022, 077, 0777};
  const mode_t modes[] = {0600, 0644, 0640, 0666, 0400};
  for (mode_t mask : masks) {
    ScopedUmask umask(mask);
    for (mode_t mode : modes) {
      const std::string target = path("state.json");
      const std::string content =
          "mask " + std::to_string(mask) + " mode " + std::to_string(mode);
      ASSERT_TRUE(replaceFileAtomically(request(target, content, mode)));
      EXPECT_EQ(readFile(target), content);
      EXPECT_EQ(fileMode(target), mode) << "umask " << std::oct << mask;
    }
  }
  EXPECT_TRUE(leftovers(dir(), ".state.").empty());
}

TEST_F(AtomicFileTest, ReplacesFileAndSymlinkWithNewRegularFile) {
  const std::string target = path("state.json");
  const std::string hardLink = path("hard-link");
  writeFile(target, "old contents, longer than the new ones\n");
  ASSERT_EQ(::link(target.c_str(), hardLink.c_str()), 0);
  ASSERT_TRUE(replaceFileAtomically(request(target, "new\n", 0600)));
  EXPECT_EQ(readFile(target), "new\n");
  // A new file system object, not the old one rewritten in place.
  EXPECT_EQ(readFile(hardLink), "old contents, longer than the new ones\n");

  const std::string link = path("link.json");
  ASSERT_EQ(::symlink(hardLink.c_str(), link.c_str()), 0);
  ASSERT_TRUE(replaceFileAtomically(request(link, "", 0644)));
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(readFile(hardLink), "old contents, longer than the new ones\n");
}

TEST_F(AtomicFileTest, DirectoryAtTargetFailsRenameAndRemovesTemporary) {
  const std::string target = path("state.json");
  ASSERT_TRUE(std::filesystem::create_directory(target));
  writeFile(target + "/inside", "x");

  const Status st = replaceFileAtomically(request(target, "data\n", 0600));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), EISDIR);
  // The text names the operation, the temporary name (prefix and the
  // decimal form of a 32-bit number without leading zeros), the target and
  // the platform's reason.
  const std::regex shape("rename " + dir().string() +
                         R"(/\.state\.(0|[1-9][0-9]{0,9}) )" + target + ": " +
                         std::strerror(EISDIR));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(st.error().text(), m, shape))
      << st.error().text();
  EXPECT_LE(std::stoull(m[1].str()), 4294967295ULL);
  EXPECT_TRUE(leftovers(dir(), ".state.").empty());
  EXPECT_EQ(readFile(target + "/inside"), "x");
}

TEST_F(AtomicFileTest, MissingDirectoryFailsToCreateTemporary) {
  const std::string target = path("missing/state.json");
  const Status st = replaceFileAtomically(request(target, "data\n", 0600));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), ENOENT);
  EXPECT_TRUE(st.error().text().starts_with("open " + path("missing/.state.")))
      << st.error().text();
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST_F(AtomicFileTest, ReadOnlyDirectoryFailsToCreateTemporary) {
  // Traversable for the unprivileged child, writable by nobody but root.
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  const std::string ro = path("ro");
  const std::string target = ro + "/state.json";
  writeFile(target, "old\n");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);

  EXPECT_EQ(runInChild(ChildUser::Unprivileged, [&]() -> std::string {
              const Status st =
                  replaceFileAtomically(request(target, "new\n", 0600));
              if (st)
                return "replaced a file in a read-only directory";
              if (st.error().sysErrno() != EACCES ||
                  !st.error().text().starts_with("open " + ro + "/.state."))
                return "unexpected error: " + st.error().text();
              return "";
            }),
            "");
  EXPECT_EQ(readFile(target), "old\n");
  EXPECT_TRUE(leftovers(ro, ".state.").empty());
  ::chmod(ro.c_str(), 0755); // so that the fixture can remove it
}

// A file size limit makes the kernel store only part of a write (or none of
// it), which is how a full disk or quota looks to the program.
TEST_F(AtomicFileTest, ShortOrFailedWriteKeepsOldFileAndRemovesTemporary) {
  const std::string target = path("state.json");
  writeFile(target, "old\n");
  struct Case {
    rlim_t limit;
    std::string wantError; // after "write <temporary>: "
  };
  const Case cases[] = {{10, "short write"}, {0, std::strerror(EFBIG)}};
  for (const Case& c : cases) {
    EXPECT_EQ(runInChild(ChildUser::Same, [&]() -> std::string {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit lim{c.limit, c.limit};
                if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                  return "setrlimit failed";
                const std::string big(100, 'k');
                const Status st =
                    replaceFileAtomically(request(target, big, 0600));
                if (st)
                  return "wrote past the file size limit";
                const std::regex shape("write " + dir().string() +
                                       R"(/\.state\.[0-9]+: )" + c.wantError);
                if (!std::regex_match(st.error().text(), shape))
                  return "unexpected error: " + st.error().text();
                return "";
              }),
              "")
        << "limit " << c.limit;
  }
  EXPECT_EQ(readFile(target), "old\n");
  EXPECT_TRUE(leftovers(dir(), ".state.").empty());
}

TEST_F(AtomicFileTest, GivesTheRequestedOwnerWhenPrivileged) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "changing a file's owner needs root";
  const std::string target = path("state.json");
  ReplaceRequest r = request(target, "data\n", 0640);
  r.owner = FileOwner{65534, 65534};
  ASSERT_TRUE(replaceFileAtomically(r));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(AtomicFileTest, RefusedOwnerChangeIsNotAnError) {
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  const std::string d = path("d");
  ASSERT_TRUE(std::filesystem::create_directory(d));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  }
  const std::string target = d + "/state.json";

  EXPECT_EQ(runInChild(ChildUser::Unprivileged, [&]() -> std::string {
              if (::geteuid() == 0)
                return "still root";
              ReplaceRequest r = request(target, "data\n", 0644);
              r.owner = FileOwner{0, 0};
              const Status st = replaceFileAtomically(r);
              return st ? "" : st.error().text();
            }),
            "");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(target), "data\n");
}

class LockFileTest : public test::TempDirTest {
protected:
  std::string lockPath() const { return path(".keys.haldrin-client-lock"); }
  FileAt lock() const {
    return FileAt{.directory = directory_.get(),
                  .name = ".keys.haldrin-client-lock",
                  .shown = lockPath()};
  }
  static Deadline shortDeadline() {
    return Deadline::after(std::chrono::milliseconds(20));
  }
  void SetUp() override {
    TempDirTest::SetUp();
    directory_ = UniqueFd(
        ::open(dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory_);
  }
  // The device and inode of what `fd` holds open.
  static std::pair<dev_t, ino_t> identity(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return {st.st_dev, st.st_ino};
  }
  static std::pair<dev_t, ino_t> identity(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
  }

private:
  UniqueFd directory_;
};

TEST(LockFileNameTest, IsHiddenBesideTheFileAndNoDotlock) {
  EXPECT_EQ(lockFileName("authorized_keys"),
            ".authorized_keys.haldrin-client-lock");
  EXPECT_EQ(lockFileName("state.json"), ".state.json.haldrin-client-lock");
}

// The lock belongs to the lock file, not to a descriptor: another open file
// of it waits until the deadline and says why it gave up, and takes it at
// once when the holder has closed its own. The file is made as the run's,
// for it alone, and stays.
TEST_F(LockFileTest, IsExclusiveUntilItsHolderClosesAndStays) {
  Result<UniqueFd> holder = takeLockFile(lock(), shortDeadline());
  ASSERT_TRUE(holder) << holder.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(lockPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_size, 0);

  const Result<UniqueFd> waiting = takeLockFile(lock(), shortDeadline());
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().text(),
            "lock " + lockPath() +
                ": still held by another writer when the run deadline passed");

  *holder = UniqueFd();
  Result<UniqueFd> next = takeLockFile(lock(), shortDeadline());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(identity(next->get()), identity(lockPath()));
  *next = UniqueFd();
  EXPECT_TRUE(std::filesystem::is_regular_file(lockPath()));
}

// A lock file that someone else could open, or that is not a file of the
// run's own at that very name, could be held by someone else for as long
// as they like: it is refused, with what mends it, and left as it is; by a
// run that would make a missing one and by one that would not alike.
TEST_F(LockFileTest, OneOthersCouldOpenIsRefusedAndLeftAlone) {
  const std::string target = path("target");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  const std::optional<uid_t> stranger = test::unusedUid();
  std::vector<Case> cases = {
      {"mode 0604",
       [&] {
         writeFile(lockPath(), "");
         ASSERT_EQ(::chmod(lockPath().c_str(), 0604), 0);
       },
       lockPath() + ": others may open it (mode 0604): remove it"},
      {"mode 0640",
       [&] {
         writeFile(lockPath(), "");
         ASSERT_EQ(::chmod(lockPath().c_str(), 0640), 0);
       },
       lockPath() + ": others may open it (mode 0640): remove it"},
      {"a link to a lock file of the run's",
       [&] {
         writeFile(target, "");
         ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
         ASSERT_EQ(::symlink(target.c_str(), lockPath().c_str()), 0);
       },
       lockPath() + ": a symbolic link: remove it"},
      {"a link that leads nowhere",
       [&] { ASSERT_EQ(::symlink(target.c_str(), lockPath().c_str()), 0); },
       lockPath() + ": a symbolic link: remove it"},
      {"a FIFO",
       [&] { ASSERT_EQ(::mkfifo(lockPath().c_str(), 0600), 0); },
       lockPath() + ": not a regular file: remove it"},
  };
  if (::geteuid() == 0 && stranger)
    cases.push_back({"owned by another uid",
                     [&] {
                       writeFile(lockPath(), "");
                       ASSERT_EQ(::chmod(lockPath().c_str(), 0600), 0);
                       ASSERT_EQ(test::giveTo(lockPath(), *stranger), "");
                     },
                     lockPath() + ": owned by uid " +
                         std::to_string(*stranger) + ": remove it"});
  for (const Case& c : cases)
  for (const LockFile missing : {LockFile::Make, LockFile::IfThere}) {
    SCOPED_TRACE(std::string(c.name) +
                 (missing == LockFile::Make ? ", made when missing"
                                            : ", only if there"));
    std::filesystem::remove(lockPath());
    std::filesystem::remove(target);
    ASSERT_NO_FATAL_FAILURE(c.make());
    struct stat before {};
    ASSERT_EQ(::lstat(lockPath().c_str(), &before), 0);
    const bool targetThere = std::filesystem::exists(target);

    const Result<UniqueFd> taken =
        takeLockFile(lock(), test::runDeadline(), missing);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(), c.error);
    struct stat after {};
    ASSERT_EQ(::lstat(lockPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(std::filesystem::exists(target), targetThere)
        << "made through the link";
  }
}

// A run that writes nothing makes no lock file: where there is none it
// holds no lock, once it knows that it could have made one, and where there
// is one it takes its lock as a writer does, so that it reads what the
// writers leave between their turns.
TEST_F(LockFileTest, OneThatIsNotThereIsNotMadeWhenOnlyLookedFor) {
  Result<UniqueFd> none =
      takeLockFile(lock(), shortDeadline(), LockFile::IfThere);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(std::filesystem::is_empty(dir()));

  ASSERT_TRUE(takeLockFile(lock(), shortDeadline()));
  Result<UniqueFd> there =
      takeLockFile(lock(), shortDeadline(), LockFile::IfThere);
  ASSERT_TRUE(there) << there.error().text();
  EXPECT_EQ(identity(there->get()), identity(lockPath()));
  const Result<UniqueFd> writer = takeLockFile(lock(), shortDeadline());
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().text(),
            "lock " + lockPath() +
                ": still held by another writer when the run deadline passed");
}

// Where the run could not make the lock file, the one that would not make
// it says what making it would have said: the kernel's answer to the
// account that runs, whoever the process is.
TEST_F(LockFileTest, ALockFileThatCouldNotBeMadeIsRefusedAsTheMakingWould) {
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  const std::string closed = path("closed");
  ASSERT_TRUE(std::filesystem::create_directory(closed));
  ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
  const std::string open = path("open");
  ASSERT_TRUE(std::filesystem::create_directory(open));
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const auto attempt = [](const std::string& where,
                          LockFile missing) -> std::string {
    const UniqueFd directory(
        ::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
      return "cannot open " + where;
    const Result<UniqueFd> taken = takeLockFile(
        FileAt{.directory = directory.get(),
               .name = ".keys.haldrin-client-lock",
               .shown = where + "/.keys.haldrin-client-lock"},
        Deadline::after(std::chrono::seconds(5)), missing);
    return taken ? "taken" : taken.error().text();
  };
  EXPECT_EQ(runInChild(ChildUser::Unprivileged, [&] {
              const std::string looked = attempt(closed, LockFile::IfThere);
              const std::string made = attempt(closed, LockFile::Make);
              if (looked != made)
                return "looked for: " + looked + "; made: " + made;
              if (made != "open " + closed +
                              "/.keys.haldrin-client-lock: " +
                              std::strerror(EACCES))
                return "made: " + made;
              // Where it could, it is neither made nor refused.
              const std::string free = attempt(open, LockFile::IfThere);
              if (free != "taken")
                return "looked for where it may be made: " + free;
              return std::string();
            }),
            "");
  EXPECT_TRUE(std::filesystem::is_empty(closed));
  EXPECT_TRUE(std::filesystem::is_empty(open));
}

// A run that waited on a lock file that was then replaced holds the lock
// of a file no other run opens any more: it takes the lock of the file
// that bears the name now.
TEST_F(LockFileTest, ALockFileReplacedWhileWaitedForIsTakenAgain) {
  Result<UniqueFd> holder = takeLockFile(lock(), shortDeadline());
  ASSERT_TRUE(holder) << holder.error().text();
  const std::string fresh = path("fresh");
  writeFile(fresh, "");
  ASSERT_EQ(::chmod(fresh.c_str(), 0600), 0);
  const auto freshIdentity = identity(fresh);
  // The new file takes the name before the old one's lock is let go.
  std::thread replace([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::filesystem::rename(fresh, lockPath());
    *holder = UniqueFd();
  });
  const Result<UniqueFd> taken = takeLockFile(lock(), test::runDeadline());
  replace.join();
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(identity(taken->get()), freshIdentity);
  EXPECT_EQ(identity(lockPath()), freshIdentity);
}

} // namespace
} // namespace haldrin
