// Atomic, durable replacement of a file that other programs read: the new
// contents go to a fresh temporary file beside the target, which is flushed
// to stable storage and renamed over the target. Readers see the old file or
// the new one, never a mixture; a failure leaves the old file untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "deadline.h"
#include "error.h"
#include "file_io.h"

namespace haldrin {

// Owner and group to give the new file.
struct FileOwner {
  uid_t uid;
  gid_t gid;
};

struct ReplaceRequest {
  std::string path;          // the file to replace (or create)
  std::string_view prefix;   // temporary name prefix, e.g. ".state."
  std::string_view content;  // the new contents, written in one write
  mode_t mode;               // permission bits, set on the open file
  // When set, the temporary file is given this owner and group before the
  // rename; a refusal for lack of privilege (EPERM) is not an error.
  std::optional<FileOwner> owner;
  // An open descriptor (O_PATH is enough) of the directory that holds
  // `path`, which must outlive the replacement: every step then works
  // relative to it with `path`'s final name, and `path` only names things
  // in error lines. AT_FDCWD: `path` is used as it stands.
  int directory = AT_FDCWD;
};

// A complete temporary file beside its target, flushed to stable storage,
// waiting to be renamed over the target. The one owner of a temporary
// file's name: it is removed when the object goes without commit() having
// renamed it, also when preparing fails halfway (removal errors are
// ignored: the error that led there matters more).
class PreparedReplacement {
public:
  // Steps 1 to 3 of replaceFileAtomically. The parent directory must
  // exist. Errors as for replaceFileAtomically.
  static Result<PreparedReplacement> prepare(const ReplaceRequest& request);

  PreparedReplacement(PreparedReplacement&& other) noexcept;
  PreparedReplacement(const PreparedReplacement&) = delete;
  PreparedReplacement& operator=(const PreparedReplacement&) = delete;
  PreparedReplacement& operator=(PreparedReplacement&&) = delete;
  ~PreparedReplacement();

  // Step 4 of replaceFileAtomically: renames the temporary file over the
  // target, then flushes the directory, through a descriptor of it opened
  // for the flush (relative to the request's directory, or by name) and
  // closed. At most once.
  Status commit();

  // The temporary file's name, as error lines give it.
  const std::string& temporaryPath() const { return temporary_; }

private:
  // Creates "<prefix><random>" beside the target exclusively with mode
  // 0600 (an existing file is never opened; a taken name is retried with a
  // fresh number), opened for writing into `fd`. With AT_FDCWD the name is
  // joined to the target's directory; errors name the file as joined to it.
  static Result<PreparedReplacement>
  createTemporary(const ReplaceRequest& request, UniqueFd& fd);

  PreparedReplacement(int directory, std::string target, std::string name,
                      std::string temporary, std::string temporaryName)
      : directory_(directory), target_(std::move(target)),
        name_(std::move(name)), temporary_(std::move(temporary)),
        temporaryName_(std::move(temporaryName)) {}

  int directory_;             // where the names below are looked up
  std::string target_;        // the target as error lines name it
  std::string name_;          // the target's name in directory_
  std::string temporary_;     // the temporary file as error lines name it
  std::string temporaryName_; // its name in directory_
  bool committed_ = false;
};

// Replaces request.path with request.content:
//  1. creates "<dir>/<prefix><random u32>" with O_CREAT|O_EXCL and mode
//     0600, trying new random names up to 10000 times;
//  2. fchown if asked, then fchmod to request.mode (so that neither the umask
//     nor a change of owner, which may clear set-ID bits, plays a part);
//  3. one write of the content (a short write is an error), fsync, close;
//  4. rename over request.path, then fsync of the directory (EINVAL, which
//     some file systems return for directories, is ignored).
// The temporary name is removed on every way out; errors of that removal are
// ignored. The parent directory must exist. Errors are the platform's, naming
// the operation and the path (both paths for the rename).
Status replaceFileAtomically(const ReplaceRequest& request);

// The number of times takeLockFile opens and locks a lock file that is
// replaced each time it has been locked.
inline constexpr int kLockFileTries = 3;

// The lock file that stands for the file `name` beside it:
// ".<name>.haldrin-client-lock" (".authorized_keys.haldrin-client-lock").
// Hidden, and never "<name>.lock", which other tools take for a lock that
// is held as long as the file exists.
std::string lockFileName(std::string_view name);

// What takeLockFile does with a lock file that is not there.
enum class LockFile {
  Make,    // makes it: a run that writes
  IfThere, // leaves it missing and holds no lock: a run that only tells
           // what it would write (sync --dry-run), and must make nothing
};

// Takes an exclusive flock on the lock file `lock.name` in the open
// directory `lock.directory` (O_PATH is enough; never AT_FDCWD: the
// directory is the one a walk judged), so that the runs that update what it
// stands for take turns.
// While another open file holds the lock, tries again after a short sleep
// until `deadline` has passed. The lock is held until the returned
// descriptor is closed.
//
// A lock on anything that another account can open, the file that is
// updated or its directory, could be held by that account for as long as
// it likes, and every run would wait for it until its deadline. So the
// lock file is one that only the run's account can open: created when
// missing, with mode 0600, by the calling thread's file-system identity
// (so as the account a root run acts as), and never removed; opened
// read-only, without following a link at its name, without blocking and
// never as a controlling terminal. Before the wait it must be a regular
// file owned by the file-system uid (currentFsuid, file_io.h) whose mode
// has no group or other bits, or it is refused: such a file could be
// locked by someone else, and only its removal mends it. After the flock
// it must still be the file its name names (device and inode, the name not
// followed), else the lock is on a file no other run opens any more: it is
// closed and taken again, kLockFileTries times in all.
//
// With LockFile::IfThere a missing lock file is not made: the result is
// then an empty descriptor, no lock, once the kernel has said that the
// calling identity could make it in its directory (createErrno, file_io.h;
// else the error the making would meet, "open <path>: <reason>"). One that
// is there is checked, waited for and locked as above: the run that writes
// would meet the same refusals, and a run that reads under it sees what
// the writers leave between their turns.
//
// Errors, each naming the lock file as `lock.shown`: "open <path>:
// <reason>" (ENOENT for a missing directory stays reachable through
// Error::sysErrno), "<path>: a symbolic link: remove it", "<path>: not a
// regular file: remove it", "<path>: owned by uid <n>: remove it",
// "<path>: others may open it (mode 0644): remove it" (the mode in four
// octal digits), "lock <path>: <reason>", "lock <path>: still held by
// another writer when the run deadline passed", "stat <path>: <reason>",
// "lock <path>: replaced while it was locked in each of 3 tries".
Result<UniqueFd> takeLockFile(const FileAt& lock, const Deadline& deadline,
                              LockFile missing = LockFile::Make);

} // namespace haldrin
