// The StrictModes rule of the SSH daemon: whether it would accept a key
// file, given the account that logs in. The daemon refuses a file when the
// file or one of its directories could have been changed by someone other
// than the account and root, and the login then fails as if the key were
// not there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace haldrin {

// The one account that group `gid` holds, as Debian's user private groups
// hold theirs: the uid of every account whose primary group it is and of
// every member it lists, when that is one uid alone; nullopt when it holds
// more than one, none (a group that setgid programs use), a member the
// account database cannot name, or when the group has no entry. sshd lets
// the group of a key file or directory write it only when this is the
// owner; a root run counts such a group's write as that one account's.
std::optional<uid_t> groupsOneAccount(gid_t gid);

// Empty when sshd's StrictModes accepts the file at `path` for the account
// `uid` whose home directory is `home`, else the reason, worded as sshd
// logs it. The walk is that of Debian's sshd: `path` is resolved first
// (realpath: links followed, "." and ".." gone), the file must be a regular
// file owned by root or `uid` and not writable by others, nor by its group
// unless the group's one member is the file's owner (a user private group:
// no other account has it as primary group, and it lists no other
// supplementary member; a group without members does not count), and so
// must every directory above it, up to and including the home directory
// (resolved too) when the file lies under it, else up to "/". The sticky
// bit changes nothing, so a walk that reaches /tmp fails there. Reasons:
// "realpath <path> failed: <reason>" (a missing file among them),
// "<path> is not a regular file", "bad ownership or modes for file <path>",
// "bad ownership or modes for directory <dir>", each naming the resolved
// path. Paths in a reason are as found on disk: untrusted text.
std::string strictModesProblem(std::string_view path, uid_t uid,
                               std::string_view home);

// The directory half of that walk, for a file not yet written: empty when
// sshd's StrictModes accepts `dir` and every directory above it (up to and
// including the home when `dir` lies under it, else up to "/") as the
// directories of a key file of the account `uid` with the home `home`,
// else the reason, as strictModesProblem words it. `dir` is resolved
// first; a file in an accepted directory is then accepted when it is a
// regular file of root's or the account's, writable by neither others nor,
// unless the owner is its group's one member, its group. strictModesProblem
// walks a file's directories with this very rule. Reasons: "realpath <dir>
// failed: <reason>", "bad ownership or modes for directory <dir>" (a file
// where the directory should be among them), naming the resolved path.
std::string strictModesDirectoryProblem(std::string_view dir, uid_t uid,
                                        std::string_view home);

} // namespace haldrin
