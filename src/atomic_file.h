// Atomic, durable replacement of a file that other programs read: the new
// contents go to a fresh temporary file beside the target, which is flushed
// to stable storage and renamed over the target. Readers see the old file or
// the new one, never a mixture; a failure leaves the old file untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "error.h"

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
};

// Creates the directory that contains `path` and all missing parents, each
// with mode 0755 less the umask; existing directories keep their modes.
// Errors: "mkdir <dir>: <reason>" (for example a regular file in the way).
Status createParentDirectories(const std::string& path);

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

} // namespace haldrin
