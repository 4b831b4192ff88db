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

namespace haldrin {

// An identity as the kernel checks file access: user, primary group and
// supplementary groups.
struct Account {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups; // supplementary groups, as setgroups takes them
  std::string name;          // from the account database; empty: no entry
};

// The part of a path that names the account it belongs to.
struct PathOwner {
  std::string component; // absolute path of that directory or link
  uid_t uid;             // its owner
  gid_t gid;             // its group
};

// `path` made absolute against the working directory and cleaned lexically
// (cleanPath). Errors: "getcwd: <reason>".
Result<std::string> absolutePath(std::string_view path);

// Walks absolutePath(path) from "/", one component at a time, with lstat
// (so neither an examined component's link nor the final name's is
// followed), and returns the first existing directory or symbolic link
// owned by a uid other than 0. A link counts by its own owner; the final
// name counts only when it is a link (an account's file in root's
// directories names no owner). The walk stops at the first component that
// does not exist (ENOENT or ENOTDIR): nullopt, as when every component is
// root's. "/" itself is where the walk starts and is not examined.
// Errors: "getcwd: <reason>", "lstat <component>: <reason>" (ELOOP, ...).
Result<std::optional<PathOwner>> findPathOwner(std::string_view path);

// The account of owner.uid: its primary group from the account database
// (getpwuid_r) and its supplementary groups (getgrouplist); a uid without an
// entry gets owner.gid and no supplementary groups. Errors: "look up uid
// <uid>: <reason>".
Result<Account> accountOf(const PathOwner& owner);

// The account a run acts as on `path`: for a run whose effective uid is 0,
// the account of the owner that findPathOwner names; nullopt when it names
// none, and always for a run that is not root. Errors: those of
// findPathOwner and accountOf.
Result<std::optional<Account>> owningAccount(std::string_view path);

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

// For a run whose effective uid is 0: when owningAccount(path) names an
// account, drops the whole process to it for good (dropPrivileges), so that
// everything after (reading and writing that file, requests made on its
// word) is that account's own doing. Does nothing otherwise. Errors: those
// of owningAccount and dropPrivileges.
Status actAsOwnerOf(std::string_view path);

} // namespace haldrin
