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

// Creates the directory that contains `path` and all missing parents, each
// with mode 0755 less the umask; existing directories keep their modes.
// Errors: "mkdir <dir>: <reason>" (for example a regular file in the way).
Status createParentDirectories(const std::string& path);

// Makes each of `names` in turn, the first in the open directory `base`
// and each next one in the one made before (mkdirat, mode 0755 less the
// umask; one that exists meanwhile is taken as it is, but never through a
// link), and returns an O_PATH descriptor of the last; `names` is not
// empty. `shownBase` is
// `base`'s path for error lines. Errors: "mkdir <dir>: <reason>".
Result<UniqueFd> createDirectoriesAt(int base, const std::string& shownBase,
                                     const std::vector<std::string>& names);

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
  // target, then flushes the directory, through `directory` when given (an
  // open descriptor of the target's directory, such as lockDirectory's;
  // left open) and otherwise through one opened by name and closed. At most
  // once.
  Status commit(const UniqueFd* directory = nullptr);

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

// Opens the directory `dir` and takes an exclusive flock on it, so that the
// runs that update a file in it take turns. While another open file holds
// the lock, tries again after a short sleep until `deadline` has passed.
// The lock is held until the returned descriptor is closed. Errors: "open
// <dir>: <reason>" (ENOENT for a missing directory stays reachable through
// Error::sysErrno), "lock <dir>: <reason>", and "lock <dir>: still held by
// another writer when the run deadline passed".
Result<UniqueFd> lockDirectory(const std::string& dir,
                               const Deadline& deadline);

// lockDirectory of the directory `dir.name` in `dir.directory` ("." for
// that directory itself), opened with openat; errors name `dir.shown`.
Result<UniqueFd> lockDirectory(const FileAt& dir, const Deadline& deadline);

// Opens the file `path` read-only (without blocking on a FIFO, never as a
// controlling terminal) and takes an exclusive flock on it, waiting as
// lockDirectory does. For runs that take turns on something else than the
// file itself: the file must be one they never replace, since a rename
// over it would leave the lock on a file nobody opens any more. Errors:
// "open <path>: <reason>", "lock <path>: <reason>", and "lock <path>:
// still held by another writer when the run deadline passed".
Result<UniqueFd> lockFile(const std::string& path, const Deadline& deadline);

} // namespace haldrin
