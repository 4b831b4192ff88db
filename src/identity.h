// Whose rights a run as root uses on a path. Root that writes into an
// account's territory (its home, a directory or link it owns) with its own
// rights can be steered by that account's links into any place of the
// system, and leaves root-owned files the account cannot use. So a root
// run finds the account a path belongs to and acts as that account there:
// for a few file-system steps (ScopedFsIdentity) or for the rest of the run
// (dropPrivileges). Runs that are not root are left as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "error.h"
#include "file_io.h"

namespace haldrin {

// An identity as the kernel checks file access: user, primary group and
// supplementary groups.
struct Account {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups; // supplementary groups, as setgroups takes them
  std::string name;          // from the account database; empty: no entry
  std::string home;          // its home directory; empty: no entry
};

// The part of a path that names the account it belongs to.
struct PathOwner {
  std::string component; // where the walk found it, links resolved
  uid_t uid;             // the one account other than root that may write
                         // it (a link: its owner)
};

// `path` made absolute against the working directory and cleaned lexically
// (cleanPath): the name a path is known by (the prune ledger's key), not
// where the kernel takes it. Errors: "getcwd: <reason>".
Result<std::string> absolutePath(std::string_view path);

// Whether the walk counts the owner of the final name when it is a file
// (a link counts by its own owner always): a state file of an account's is
// that account's word wherever it lies, while an account's authorized_keys
// in root's directories is root's to keep up.
enum class FinalFile { Ignored, Counts };

// Whether the walk looks for the account a path belongs to.
//
// A component belongs to who can change it. A link: its owner. A directory
// or a counted file: its writers, root left out, are its owner, its group
// when the mode or the ACL's group entry lets the group write, every
// account when others may write, and each named user or group that its
// access ACL lets write. A group counts as one account only when it is that
// account's alone (groupsOneAccount, strict_modes.h: a user private group);
// any other, and every named ACL entry other than the owner, counts as
// several accounts. No writer: the component is root's, and so is a sticky
// directory of root's (/tmp), where only what lies in it decides. One: that
// account's. Several: the walk is refused, since no one account's rights
// would keep the others out.
enum class Judge {
  FirstOwner, // stop at the first directory, link or counted file that is
              // not root's; refuse one that several accounts may write
  Nothing,    // go to the end whatever it passes
};

// Where a walk ended: the directory that holds the final name, or the
// deepest one that exists on the way to it.
struct WalkedPath {
  // With Judge::FirstOwner, what names the account; the walk stopped there
  // and the fields below are empty.
  std::optional<PathOwner> owner;
  UniqueFd directory;       // O_PATH descriptor of that directory
  std::string where;        // its path as the walk found it, links resolved
  // The directories still to make below `directory`, in order, the last
  // one holding the final name; empty when that directory exists.
  std::vector<std::string> missing;
  // Whether some of `missing` come from the target of a link that leads
  // nowhere: making them would make that target, which "mkdir -p" never
  // does (a file system not yet mounted there, say).
  bool behindLink = false;
  std::string name;         // the final name, never "." or ".."
};

// Resolves `path` as the kernel does (made absolute against the working
// directory, not cleaned), one component at a time from "/", each opened
// with O_PATH | O_NOFOLLOW relative to the one before, so that nothing is
// followed that the walk did not see: a link is read (readlinkat) and its
// target walked the same way, from "/" or from the link's directory; ".."
// is the parent of the directory reached, as the kernel takes it; at most
// 40 links in all. Every directory and link passed through is judged,
// including every component of every link's target, and "/" is not; the
// final name is not entered: a link there is judged by its own owner and
// its target walked for judgement only (the name stays the link's), a file
// counts as `final` says, a directory never. Permission checks are those of
// the calling thread's file-system identity, so a walk as an account
// reaches only what the account could.
//
// A missing component ends the descent: it and those after it become
// `missing` (a ".." after it is ENOENT, as for the kernel). Errors, each as
// an open of the whole path would read: "open <path>: <reason>" with
// ENOTDIR (a file where a directory must be), ELOOP (a loop or more than 40
// links), EACCES, ENOENT, EISDIR (a path that ends in "/", "." or ".."
// names no file), ENAMETOOLONG; "getcwd: <reason>". With Judge::FirstOwner,
// before the component that names the account: "<component>: writable by
// others", "<component>: writable by <group>", "<component>: writable by
// <user or group> through its ACL", and "<component>: cannot read its ACL:
// <reason>" (read through /proc/self/fd, only for a component its group
// may write); these carry no errno.
Result<WalkedPath> walkPath(std::string_view path, FinalFile final,
                            Judge judge);

// The first owner other than uid 0 that walkPath(path, final,
// Judge::FirstOwner) meets; nullopt when every component is root's, and
// when the path is missing from a component on. Errors: walkPath's.
Result<std::optional<PathOwner>> findPathOwner(std::string_view path,
                                               FinalFile final);

// The account of `uid`: its name, home and primary group from the account
// database (getpwuid_r) and its supplementary groups (getgrouplist). A uid without
// an entry gets the kernel's overflow group (/proc/sys/fs/overflowgid,
// 65534 when unreadable) and no supplementary groups: never a group taken
// from a file, which would hand it whatever that group may read. Errors:
// "look up uid <uid>: <reason>".
Result<Account> accountOf(uid_t uid);

// The account a run acts as on `path`: for a run whose effective uid is 0,
// the account of the owner that findPathOwner(path, final) names; nullopt
// when it names none, and always for a run that is not root. Errors: those
// of findPathOwner and accountOf.
Result<std::optional<Account>> owningAccount(std::string_view path,
                                             FinalFile final);

// "alice (uid 1001)", or "uid 60001" for a uid without an entry: for error
// lines that say whose rights were used.
std::string describeAccount(const Account& account);

// While alive, the calling thread's file-system ids (setfsuid, setfsgid)
// and the process's supplementary groups (setgroups) are an account's, so
// that every open, mkdir, rename and flock is checked, and every new file
// and directory owned, as that account's. Effective, real and saved ids
// stay root's, so the previous identity is restored on destruction, on
// every way out. Only for a process whose effective uid is 0; one guard at
// a time.
class ScopedFsIdentity {
public:
  // Switches to `account` (supplementary groups, then fsgid, then fsuid,
  // each checked to have taken effect); nullopt changes nothing. On a
  // failure, what was switched is restored before returning. Errors:
  // "setgroups: <reason>", "setfsgid <gid>: not taken", "setfsuid <uid>:
  // not taken", "getgroups: <reason>".
  static Result<ScopedFsIdentity> assume(const std::optional<Account>& account);

  ScopedFsIdentity(ScopedFsIdentity&& other) noexcept;
  ScopedFsIdentity(const ScopedFsIdentity&) = delete;
  ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;
  ScopedFsIdentity& operator=(ScopedFsIdentity&&) = delete;
  ~ScopedFsIdentity();

  // Whether an account's identity is in force (false for nullopt).
  bool active() const { return active_; }

private:
  ScopedFsIdentity() = default;
  void restore();

  bool active_ = false;
  uid_t savedUid_ = 0;
  gid_t savedGid_ = 0;
  std::vector<gid_t> savedGroups_;
};

// Makes `account` the process's identity for good: supplementary groups,
// then real, effective and saved group ids, then user ids (setgroups,
// setgid, setuid). Checked afterwards: every user and group id is the
// account's, and setuid(0) fails. Errors: "setgroups: <reason>", "setgid
// <gid>: <reason>", "setuid <uid>: <reason>", "drop to uid <uid>: not
// taken" (some id is not the account's, or root can be regained).
Status dropPrivileges(const Account& account);

// What actAsOwnerOf does when the walk meets a path the kernel could not
// resolve either, whoever opens it: a file where a directory must be
// (ENOTDIR), a loop or too many links (ELOOP), a name too long, a path that
// names a directory (EISDIR), ".." below a missing directory (ENOENT). The
// walk stops at the first component that is not root's, so these come from
// the path's text and root's own components, and any later use of the path
// meets them too. Other errors are always actAsOwnerOf's.
enum class Unresolved {
  Fails,        // its error is actAsOwnerOf's
  LeftToItsUse, // the run stays as it is: every component up to the one
                // that failed is root's, and the use fails there later, as
                // the account's own run would
};

// For a run whose effective uid is 0: when owningAccount(path,
// FinalFile::Counts) names an account (a file of the account's counts too),
// drops the whole process to it for good (dropPrivileges), so that
// everything after (reading and writing that file, requests made on its
// word) is that account's own doing, checked by the kernel as the account's.
// Does nothing otherwise. Errors: those of owningAccount (a path that
// several accounts may write among them, whatever `unresolved` says) and
// dropPrivileges.
Status actAsOwnerOf(std::string_view path,
                    Unresolved unresolved = Unresolved::Fails);

} // namespace haldrin
