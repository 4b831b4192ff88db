// The StrictModes rule of the SSH daemon: whether it would accept a key
// file, given the account that logs in. The daemon refuses a file when the
// file or one of its directories could have been changed by someone other
// than the account and root, and the login then fails as if the key were
// not there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace haldrin {

// The one account that group `gid` holds, as Debian's user private groups
// hold theirs: the uid of every account whose primary group it is and of
// every member it lists, when that is one uid alone; nullopt when it holds
// more than one, none (a group that setgid programs use), a member the
// account database cannot name, or when the group has no entry. sshd lets
// the group of a key file or directory write it only when this is the
// owner; a root run counts such a group's write as that one account's.
std::optional<uid_t> groupsOneAccount(gid_t gid);

// A file or directory as a walk found it.
struct SeenFile {
  std::string where;  // its path, links resolved
  struct stat status; // its status, as the walk found it
};

// Empty when sshd's StrictModes accepts a key file for the account `uid`
// whose home directory is `homeResolved` (resolved as sshd resolves it:
// realpath; empty: none), else the reason, worded as sshd logs it. The walk
// is that of Debian's sshd over the key file's resolved path: the file
// (`file`; nullptr for one not yet written, which is then judged by its
// directories alone) must be a regular file owned by root or `uid` and not
// writable by others, nor by its group unless the group's one account
// (groupsOneAccount) is the file's owner, and so must every directory above
// it, `directories` from "/" down to the one that holds the file, from the
// deepest up to and including the home when the file lies under it, else
// up to "/". The sticky bit changes nothing, so a walk that reaches /tmp
// fails there. Reasons: "<path> is not a regular file", "bad ownership or
// modes for file <path>", "bad ownership or modes for directory <dir>",
// each naming the resolved path. Paths in a reason are as found on disk:
// untrusted text.
std::string strictModesVerdict(const SeenFile* file,
                               const std::vector<SeenFile>& directories,
                               uid_t uid, std::string_view homeResolved);

// The home directory `home` resolved as sshd resolves it (realpath, with
// the caller's rights); empty when it does not resolve, which does not stop
// sshd's walk: it then goes on up to "/".
std::string resolvedHome(std::string_view home);

} // namespace haldrin
