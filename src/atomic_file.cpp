#include "atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "file_io.h"
#include "path.h"
#include "random.h"

namespace haldrin {
namespace {

constexpr int kMaxCreateAttempts = 10000;

Result<std::uint32_t> randomNumber() {
  std::uint32_t value = 0;
  TRY(secureRandomBytes(&value, sizeof value));
  return value;
}

// The directory `dir.name` in `dir.directory`, opened for reading (which
// fsync needs; O_PATH will not do).
Result<UniqueFd> openDirectory(const FileAt& dir) {
  UniqueFd fd(::openat(dir.directory, dir.name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return fail(Error::fromErrno("open", dir.shown, errno));
  return fd;
}

// Makes the rename itself durable: until the directory is flushed, a crash
// may bring back the old directory entry.
Status syncDirectory(const UniqueFd& fd, const std::string& dir) {
  if (::fsync(fd.get()) != 0 && errno != EINVAL)
    return fail(Error::fromErrno("sync", dir, errno));
  return {};
}

// Writes the whole content with one call; anything less would leave a
// truncated file that the rename would then publish.
Status writeOnce(const UniqueFd& fd, const std::string& name,
                 std::string_view content) {
  const ssize_t n = ::write(fd.get(), content.data(), content.size());
  if (n < 0)
    return fail(Error::fromErrno("write", name, errno));
  if (static_cast<std::size_t>(n) != content.size())
    return fail("write " + name + ": short write");
  return {};
}

// Takes an exclusive flock on `fd` (which `name` names in errors). Polled
// rather than a blocking flock, so that the wait ends with the run's
// deadline; the sleeps grow from 1 to 16 ms, short next to a writer's turn
// (a read, a write and two fsyncs).
Status waitForLock(const UniqueFd& fd, const std::string& name,
                   const Deadline& deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
      return {};
    if (errno != EWOULDBLOCK && errno != EINTR)
      return fail(Error::fromErrno("lock", name, errno));
    const auto left = deadline.remaining();
    if (left.count() == 0)
      return fail("lock " + name +
                  ": still held by another writer when the run deadline "
                  "passed");
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

// Whether the open lock file may stand for the run's turn: one that anyone
// but the run's own account could open could be held by them.
Status checkLockFile(const UniqueFd& fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(Error::fromErrno("stat", shown, errno));
  if (!S_ISREG(st.st_mode))
    return fail(shown + ": not a regular file: remove it");
  if (st.st_uid != currentFsuid())
    return fail(shown + ": owned by uid " + std::to_string(st.st_uid) +
                ": remove it");
  if ((st.st_mode & 077) != 0)
    return fail(shown + ": others may open it (mode " +
                modeText(st.st_mode) + "): remove it");
  return {};
}

// For a lock file that is not there and is not to be made: whether the
// calling identity could make it in the open directory that would hold it.
Status couldMakeLockFile(const FileAt& lock) {
  if (const int err = createErrno(lock.directory); err != 0)
    return fail(Error::fromErrno("open", lock.shown, err));
  return {};
}

} // namespace

Result<PreparedReplacement>
PreparedReplacement::createTemporary(const ReplaceRequest& request,
                                     UniqueFd& fd) {
  const std::string dir = parentDirectory(request.path);
  const std::size_t slash = request.path.rfind('/');
  const std::string target =
      request.directory == AT_FDCWD || slash == std::string::npos
          ? request.path
          : request.path.substr(slash + 1);
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    TRY_ASSIGN(const std::uint32_t number, randomNumber());
    const std::string base =
        std::string(request.prefix) + std::to_string(number);
    std::string shown = joinPath(dir, base);
    std::string name = request.directory == AT_FDCWD ? shown : base;
    fd = UniqueFd(::openat(request.directory, name.c_str(),
                           O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (fd)
      return PreparedReplacement(request.directory, request.path, target,
                                 std::move(shown), std::move(name));
    if (errno != EEXIST)
      return fail(Error::fromErrno("open", shown, errno));
  }
  return fail(Error::fromErrno(
      "open", joinPath(dir, std::string(request.prefix) + "*"), EEXIST));
}

Result<PreparedReplacement>
PreparedReplacement::prepare(const ReplaceRequest& request) {
  UniqueFd fd;
  // From here on the object owns the temporary name: every way out below
  // removes it.
  TRY_ASSIGN(PreparedReplacement prepared, createTemporary(request, fd));
  const std::string& name = prepared.temporary_;

  // Ownership first: a change of owner may clear set-ID bits, and the mode
  // must end up exactly as asked.
  if (request.owner &&
      ::fchown(fd.get(), request.owner->uid, request.owner->gid) != 0 &&
      errno != EPERM)
    return fail(Error::fromErrno("chown", name, errno));
  if (::fchmod(fd.get(), request.mode) != 0)
    return fail(Error::fromErrno("chmod", name, errno));

  TRY(writeOnce(fd, name, request.content));
  if (::fsync(fd.get()) != 0)
    return fail(Error::fromErrno("sync", name, errno));
  TRY(fd.close(name));
  return prepared;
}

PreparedReplacement::PreparedReplacement(PreparedReplacement&& other) noexcept
    : directory_(other.directory_), target_(std::move(other.target_)),
      name_(std::move(other.name_)), temporary_(std::move(other.temporary_)),
      temporaryName_(std::move(other.temporaryName_)),
      committed_(std::exchange(other.committed_, true)) {}

PreparedReplacement::~PreparedReplacement() {
  if (!committed_)
    ::unlinkat(directory_, temporaryName_.c_str(), 0);
}

Status PreparedReplacement::commit() {
  if (committed_)
    return fail("rename " + temporary_ + " " + target_ + ": already renamed");
  if (::renameat(directory_, temporaryName_.c_str(), directory_,
                 name_.c_str()) != 0)
    return fail(
        Error::fromErrno("rename", temporary_ + " " + target_, errno));
  committed_ = true;
  const std::string dir = parentDirectory(target_);
  TRY_ASSIGN(UniqueFd fd,
             openDirectory(directory_ == AT_FDCWD
                               ? fileAtPath(dir)
                               : FileAt{.directory = directory_,
                                        .name = ".",
                                        .shown = dir}));
  TRY(syncDirectory(fd, dir));
  return fd.close(dir);
}

Status replaceFileAtomically(const ReplaceRequest& request) {
  TRY_ASSIGN(PreparedReplacement prepared,
             PreparedReplacement::prepare(request));
  return prepared.commit();
}

std::string lockFileName(std::string_view name) {
  return "." + std::string(name) + ".haldrin-client-lock";
}

Result<UniqueFd> takeLockFile(const FileAt& lock, const Deadline& deadline,
                              LockFile missing) {
  const std::string& shown = lock.shown;
  const int create = missing == LockFile::Make ? O_CREAT : 0;
  for (int attempt = 0; attempt < kLockFileTries; ++attempt) {
    UniqueFd fd(::openat(lock.directory, lock.name.c_str(),
                         O_RDONLY | create | O_NOFOLLOW | O_NONBLOCK |
                             O_NOCTTY | O_CLOEXEC,
                         0600));
    if (!fd) {
      if (errno == ELOOP)
        return fail(shown + ": a symbolic link: remove it");
      if (errno == ENOENT && missing == LockFile::IfThere) {
        TRY(couldMakeLockFile(lock));
        return UniqueFd{};
      }
      return fail(Error::fromErrno("open", shown, errno));
    }
    TRY(checkLockFile(fd, shown));
    TRY(waitForLock(fd, shown, deadline));
    // Whoever may replace the file (the account, root) may also have done
    // so while this run waited: the lock counts only on the file that the
    // next run opens.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0)
      return fail(Error::fromErrno("stat", shown, errno));
    if (::fstatat(lock.directory, lock.name.c_str(), &named,
                  AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT)
        return fail(Error::fromErrno("stat", shown, errno));
    } else if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return fd;
    }
  }
  return fail("lock " + shown + ": replaced while it was locked in each of " +
              std::to_string(kLockFileTries) + " tries");
}

} // namespace haldrin
