// Where a file is: the one road every file the program reads or writes
// takes (the state file, the ledger and its lock, authorized_keys and its
// lock, the published list, every file check looks at). A path is resolved
// once, as the kernel resolves it, one component at a time, holding a
// descriptor of what it reached and the status of every directory on the
// way; whatever is judged after that (who may write it as root, sshd's
// StrictModes) is judged on what the walk holds, and whatever is done after
// that (read, lock, make directories, replace) is done relative to the
// directory it holds, or through the descriptor of the file it judged.
// The path is never resolved a second time, so nothing can be swapped
// between the judgement and the use; only the final name is walked again,
// from the held directory, by a writer that must see what another writer
// put there (placeFinalAgain), and what that walk finds is judged anew.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "atomic_file.h"
#include "deadline.h"
#include "error.h"
#include "file_io.h"
#include "identity.h"
#include "strict_modes.h"

namespace haldrin {

// `path` made absolute against the working directory and cleaned lexically
// (cleanPath): the name a path is known by (the prune ledger's key), not
// where the kernel takes it. Errors: "getcwd: <reason>".
Result<std::string> absolutePath(std::string_view path);

// Whether the walk counts the owner of the final name when it is a file
// (a link counts by its own owner always): a state file of an account's is
// that account's word wherever it lies, while an account's authorized_keys
// in root's directories is root's to keep up.
enum class FinalFile { Ignored, Counts };

// Whether the walk looks for the account a path belongs to: the first
// directory, link or counted file on the way that is not root's, by the
// rule of soleWriter (identity.h); one that several accounts may write
// refuses the walk. A link belongs to its owner, who alone chose its target.
enum class Judge {
  FirstOwner, // stop at the first component that is not root's
  Nothing,    // go to the end whatever it passes
};

// The part of a path that names the account it belongs to.
struct PathOwner {
  std::string component; // where the walk found it, links resolved
  uid_t uid;             // the one account other than root that may write
                         // it (a link: its owner)
};

// The file that a final name leads to, through the links at that name.
struct PlacedFile {
  UniqueFd fd;        // O_PATH descriptor of the file itself
  struct stat status; // its status, as the walk found it
  std::string where;  // its path, links resolved
  // The directories from "/" down to the one that holds it, as the kernel
  // resolution leaves them (realpath's), each with its status.
  std::vector<SeenFile> directories;
};

// A path as the walk left it.
struct Placement {
  // With Judge::FirstOwner, what names the account; the walk stopped there
  // and the fields below are empty.
  std::optional<PathOwner> owner;
  std::string shown;  // the path as given: what error lines name
  UniqueFd directory; // O_PATH descriptor of the directory that holds the
                      // final name, or of the deepest one that exists
  std::string where;  // its path as the walk found it, links resolved
  // The directories from "/" down to `directory`, each with its status.
  std::vector<SeenFile> directories;
  // The directories still to make below `directory`, in order, the last
  // one holding the final name; empty when that directory exists.
  std::vector<std::string> missing;
  // Whether some of `missing` come from the target of a link that leads
  // nowhere: making them would make that target, which "mkdir -p" never
  // does (a file system not yet mounted there, say).
  bool behindLink = false;
  std::string name; // the final name, never "." or ".."
  // What the final name leads to, links at it followed as the kernel
  // follows them; nullopt when nothing is there (a link that leads nowhere
  // included). A name that names a directory ("/" as a link's target)
  // leads to that directory.
  std::optional<PlacedFile> file;
  // How it was walked, so that the final name can be walked again.
  FinalFile final = FinalFile::Ignored;
  Judge judge = Judge::Nothing;
};

// Resolves `path` as the kernel does (made absolute against the working
// directory, not cleaned), one component at a time from "/", each opened
// with O_PATH | O_NOFOLLOW relative to the one before, so that nothing is
// followed that the walk did not see: a link is read (readlinkat) and its
// target walked the same way, from "/" or from the link's directory; ".."
// is the parent of the directory reached, as the kernel takes it; at most
// 40 links in all. The final name is walked too: a link there is judged by
// its own owner and its target walked to the file it leads to (the name
// stays the link's, so that a replacement replaces the link), a file counts
// as `final` says, a directory never. With Judge::FirstOwner every
// directory and link passed through is judged, "/" is not. Permission
// checks are those of the calling thread's file-system identity, so a walk
// as an account reaches only what the account could.
//
// A missing component ends the descent: it and those after it become
// `missing` (a ".." after it is ENOENT, as for the kernel). Errors, each as
// an open of the whole path would read: "open <path>: <reason>" with
// ENOTDIR (a file where a directory must be), ELOOP (a loop or more than 40
// links), EACCES, ENOENT, EISDIR (a path that ends in "/", "." or ".."
// names no file), ENAMETOOLONG; "getcwd: <reason>". With Judge::FirstOwner,
// before the component that names the account: soleWriter's refusals
// ("<component>: writable by others", ...), which carry no errno.
Result<Placement> placePath(std::string_view path, FinalFile final,
                            Judge judge);

// Walks the final name of `placement` again from the directory it holds,
// as placePath walked it (a missing directory leaves nothing there): for a
// writer that found the file changed by another, or that took its lock
// after the walk. Errors: placePath's for the final name; "<path>: leads
// into <component>, which is not root's alone" when a judging walk now
// finds an account's component on the way.
Status placeFinalAgain(Placement& placement);

// The file `name` in the directory `placement` holds, walked as placePath
// walks a final name with FinalFile::Ignored: the ledger beside a state
// file. `shown` names it in error lines. Errors: placeFinalAgain's; "open <shown>: No
// such file or directory" when `placement`'s directory is missing.
Result<Placement> placeBeside(const Placement& placement,
                              std::string_view name, std::string shown);

// The account that walks and works on a path for a run as root.
enum class Acting {
  ForGood,     // the whole process becomes it (dropPrivileges): there is
               // no way back
  WhilePlaced, // the calling thread's file-system identity is its while
               // the OwnedPlacement lives (ScopedFsIdentity)
};

// What errors placeAsOwner leaves to the use of the path.
enum class Unresolved {
  Fails,        // every error is placeAsOwner's
  LeftToItsUse, // the errors any open of the path meets, whoever opens it
                // (ENOTDIR, ELOOP, ENAMETOOLONG, EISDIR, ENOENT from the
                // judging walk, every error with an errno from the walk as
                // the account) are kept in `unresolved` for the use to
                // return; the run stays as it is when the judging walk
                // failed, as the account's own run would
};

// A placement with the identity that walked it.
struct OwnedPlacement {
  // The account whose rights walked it and do the work; nullopt: the run's
  // own identity (root's in root's territory, or any run not root).
  std::optional<Account> account;
  ScopedFsIdentity identity; // in force with Acting::WhilePlaced
  Placement placed;
  std::optional<Error> unresolved; // with Unresolved::LeftToItsUse
};

// Places `path` with the rights of the account it belongs to. For a run
// whose effective uid is 0: placePath(path, final, Judge::FirstOwner); when
// that names an account, the run takes it on as `acting` says and places
// the path again, from "/", with Judge::Nothing: what root passed before
// the account's component, and whatever lies behind it, must then be within
// the account's own reach. Any other run: placePath(path, final,
// Judge::Nothing). Errors: placePath's, accountOf's, and those of taking on
// the account (ScopedFsIdentity::assume's, dropPrivileges's); those of the
// walk as the account are prefixed "acting as <account>: ".
Result<OwnedPlacement> placeAsOwner(std::string_view path, FinalFile final,
                                    Acting acting,
                                    Unresolved unresolved = Unresolved::Fails);

// The file the placement reached, opened for reading through the
// descriptor the walk holds (reopened through /proc/self/fd, with the
// calling thread's rights, never by its name), without blocking and never
// as a controlling terminal; only a regular file. Errors: "open <path>:
// <reason>" (ENOENT when nothing is there, reachable through
// Error::sysErrno), "<path>: not a regular file".
Result<UniqueFd> openPlaced(const Placement& placement);

// The contents of the file the placement reached, read through openPlaced
// as readOpenFile (file_io.h) reads, with `room`, `accept` and `maxBytes`
// as it takes them; nullopt when nothing is there (no file, a link that
// leads nowhere, a missing directory). Only a regular file is opened: any
// other is shown to `accept`, then refused ("<path>: not a regular file").
// Errors: openPlaced's but ENOENT, and readOpenFile's.
Result<std::optional<FileText>>
readPlaced(const Placement& placement, std::size_t room = 0,
           const std::function<Status(const struct stat&)>& accept = {},
           std::size_t maxBytes = kMaxFileSize);

// Closes the descriptors the placement holds (of the file reached and of
// its directory), each close checked: for a writer that has renamed its
// file into place, and reports success only when every step succeeded.
// Errors: "close <path>: <reason>".
Status closePlaced(Placement& placement);

// Makes the placement's missing directories, relative to the directory it
// holds (mkdirat, mode 0755 less the umask, with the calling thread's
// identity; one made meanwhile by another is taken, but never a link), and
// holds the last one. Nothing to make: nothing done. Errors: "mkdir <dir>:
// <reason>" (EEXIST for a link's missing target, as "mkdir -p" says).
Status makeDirectories(Placement& placement);

// The first error makeDirectories would meet, found without making
// anything: for a run that only tells what it would write. Its refusal
// behind a link that leads nowhere, then whether the calling identity may
// make the first missing directory in the one held (createErrno,
// file_io.h): "mkdir <dir>: <reason>", as the mkdir would say. Nothing
// missing: no error.
Status checkMakeDirectories(const Placement& placement);

// The lock file of the placed file as error lines name it: the path as
// given, its last part lockFileName's (".authorized_keys.haldrin-client-lock").
std::string lockShown(const Placement& placement);

// takeLockFile (atomic_file.h) on lockFileName(placement.name), in the
// directory the placement holds, which must exist; named lockShown's;
// `missing` as takeLockFile takes it (with LockFile::IfThere, an empty
// descriptor when there is no lock file). Errors: takeLockFile's.
Result<UniqueFd> lockPlaced(const Placement& placement,
                            const Deadline& deadline,
                            LockFile missing = LockFile::Make);

// What a replacement of the placed file is given.
struct Replacement {
  std::string_view prefix;  // temporary name prefix, e.g. ".state."
  std::string_view content; // the new contents
  mode_t mode;              // permission bits
  std::optional<FileOwner> owner; // as ReplaceRequest takes it
};

// PreparedReplacement::prepare of `replacement` beside the final name, in
// the directory the placement holds (which must exist): a link at the name
// is replaced, never followed. Errors: prepare's.
Result<PreparedReplacement> prepareReplacement(const Placement& placement,
                                               const Replacement& replacement);

// Whether sshd's StrictModes accepts, for the account `uid` with the home
// `home`, the file the placement reached and its directories: "" when it
// does, else strictModesVerdict's reason. With nothing there, whether a
// file would be accepted in the directory the placement holds (its
// directories alone); "realpath <dir> failed: No such file or directory"
// when that directory is missing.
std::string sshdProblem(const Placement& placement, uid_t uid,
                        std::string_view home);

// sshd's verdict, as sshdProblem gives it, on a key file that is to be
// written at the placement's name: its directories alone, the file to come
// being the account's own and private.
std::string sshdDirectoriesProblem(const Placement& placement, uid_t uid,
                                   std::string_view home);

// sshd's verdict on the file at `path`, placed with the caller's rights as
// sshd resolves it (placePath, Judge::Nothing): sshdProblem's, or
// "realpath <path> failed: <reason>" when the walk fails or finds nothing.
std::string strictModesProblem(std::string_view path, uid_t uid,
                               std::string_view home);

// The same for a directory that is to hold a key file: whether sshd would
// accept a key file of the account's in the directory `dir` by the
// directories' part of the rule. Errors as strictModesProblem words them,
// the realpath failure naming `dir`.
std::string strictModesDirectoryProblem(std::string_view dir, uid_t uid,
                                        std::string_view home);

} // namespace haldrin
