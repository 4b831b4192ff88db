// authorized_keys maintenance: replacing the file with its lines and new
// keys merged (line_list.h), so that it only grows by new keys, unless a
// pruning sync removes lines it appended itself.
#pragma once

#include <functional>
#include <string>

#include "deadline.h"
#include "error.h"
#include "line_list.h"

namespace haldrin {

// The number of times writeAuthorizedKeys reads and merges the file when
// another writer keeps changing it under its feet.
inline constexpr int kAuthorizedKeysTries = 3;

// A check of what one try of writeAuthorizedKeys would change.
using CheckChanges = std::function<Status(const KeyChanges&)>;

// Merges `keys` into the file at `path` (readMergedLines with `tracking`,
// whose errors it returns: existing lines first, in order, then the new
// keys; with Prune::Yes without the lines that the ledger records and that
// `keys` no longer lists) and replaces it atomically. An empty merged text
// writes nothing at all, not even a directory; neither does a text larger
// than `limits.maxBytes` (KeyFileLimits: what the next run reads back),
// which is an error: fitsReadBack's (line_list.h), "<path>: the merged file
// would be <n> bytes, more than the 64 MiB (67108864 bytes) that the next
// run reads back: nothing was written; remove keys at the key service or
// lines from the file". Missing parent directories are created (0755 less
// the umask), but never behind a link whose target is missing ("mkdir
// <dir>: File exists", as "mkdir -p" says). Returns what the last try
// changed: the try whose text was renamed into place (or was empty, and
// nothing was written); empty changes when `tracking` asked for none.
// Errors, and then nothing was changed, as below.
//
// Writers take turns: an exclusive flock on the lock file beside the file,
// lockFileName of its name (".authorized_keys.haldrin-client-lock"), in the
// directory the walk opened (takeLockFile, atomic_file.h: made when
// missing, owned by the account the run acts as, mode 0600, never removed),
// is held from the read to the rename, waited for until `deadline` has
// passed. Neither the file nor its directory is locked: another account
// that can open them could hold such a lock for ever. When the directory
// is missing, it is made first, then locked, then the file is read again.
// Just before the rename the file must still be the one that was read
// (device, inode, size and modification time; or still absent); when a
// writer that takes no lock has changed it, the file is read and merged
// again, and with it the decision what to remove, up to
// kAuthorizedKeysTries times in all, then the run fails with "<path>:
// changed by another writer in each of 3 tries".
//
// The new file gets the permission bits of the file read (following links;
// from the status of the very descriptor read, never a second look-up by
// name) or 0600, and, when the file existed, its owner and group where the
// process may set them. A symbolic link at `path` is read through and then
// replaced by a regular file.
//
// The path is placed as its owner (placeAsOwner, placement.h,
// Acting::WhilePlaced) and every step works on what that walk holds: the
// read through the descriptor of the file it reached, the rest relative to
// the directory it holds; the check before the rename walks the final name
// again from that directory. When the effective uid is 0 and the walk names
// an account on the components it passes through, the path is resolved
// again from "/" with that account's file-system identity, and every step
// (the lock, the read, the directories, the temporary file, the rename,
// the directory's flush) is done with it: its links then lead nowhere it
// could not go itself, and what is created, the lock file too, belongs to
// it. Errors are then prefixed with "acting as <account>: ". The walk's
// errors name `path`
// ("open <path>: Not a directory" for a file where a directory must be,
// "open <path>: Too many levels of symbolic links", ...); the lock's are
// takeLockFile's.
//
// `beforeCheck`, when set, is called once per try between writing the new
// file and checking the old one: a seam for tests, which change the file
// there as a writer that takes no lock would. The program passes none.
//
// `checkChanges`, when set, is called in every try with what that try's
// merge would change, before anything is written for it (no directory, no
// temporary file, no rename); an error from it ends the write with that
// error, and nothing was changed. `sync --prune` refuses there a ledger it
// could not save.
Result<KeyChanges>
writeAuthorizedKeys(const std::string& path, const KeyList& keys,
                    const Deadline& deadline, const Tracking& tracking = {},
                    const std::function<void()>& beforeCheck = {},
                    const CheckChanges& checkChanges = {},
                    KeyFileLimits limits = {});

// What writeAuthorizedKeys would change, found on its road and stopped
// before its first write: the same placement as the same account, the same
// read and merge with `tracking`, the same `checkChanges` and size limit,
// and so the same errors, the changes it returns those that the write
// would make of the file as it is now. Nothing is made, written or
// renamed, and no lock file is made: the lock beside the file is taken only
// when its lock file is there (LockFile::IfThere, atomic_file.h: else the
// kernel is asked whether the account could make it, and its refusal is
// takeLockFile's), and held until it returns. Where the write would make
// the file's directories, checkMakeDirectories (placement.h) says whether
// it could, and its errors are returned as the write's would be. A failure
// that only a write meets (a full disk, a temporary file the directory
// refuses beside a lock file that is there) is not foreseen.
Result<KeyChanges>
previewAuthorizedKeys(const std::string& path, const KeyList& keys,
                      const Deadline& deadline, const Tracking& tracking = {},
                      const CheckChanges& checkChanges = {},
                      KeyFileLimits limits = {});

// $HOME/.ssh/authorized_keys, cleaned lexically; ".ssh/authorized_keys"
// when HOME is unset or blank. Never fails.
std::string defaultAuthorizedKeysPath();

} // namespace haldrin
