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
#include <sys/stat.h>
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

// The one account other than root that may change the file or directory
// open at `fd` (O_PATH will do), whose status is `st`, `where` naming it.
// Its writers, root left out, are its owner, its group when the mode or the
// ACL's group entry lets the group write, every account when others may
// write, and each named user or group that its access ACL lets write. A
// group counts as one account only when it is that account's alone
// (groupsOneAccount, strict_modes.h: a user private group); any other, and
// every named ACL entry other than the owner, counts as several accounts.
// No writer: nullopt, root's alone, and so is a sticky directory of root's
// (/tmp), where each may replace only what it owns, so that what lies in it
// decides. Errors, when several may write: "<where>: writable by others",
// "<where>: writable by <group>", "<where>: writable by <user or group>
// through its ACL", and "<where>: cannot read its ACL: <reason>" (read
// through /proc/self/fd, only when its group may write); these carry no
// errno.
Result<std::optional<uid_t>> soleWriter(const UniqueFd& fd,
                                        const struct stat& st,
                                        const std::string& where);

// Whether no one but root, the owner and `reader` may read the file open
// at `fd` (O_PATH will do), whose status is `st`, `where` naming it: for a
// secret that a file hands over. Its readers, counted as soleWriter counts
// writers, are its owner, its group when the mode or the ACL's group entry
// lets the group read, every account when others may read, and each named
// user or group that its access ACL lets read; a group passes only when its
// one account (groupsOneAccount) is root, the owner or `reader`, a named
// group never. Errors: "<where>: readable by others (chmod 600 <where>)",
// "<where>: readable by <group> (chmod 600 <where>)", "<where>: readable by
// <user or group> through its ACL (chmod 600 <where>)", "<where>: cannot
// read its ACL: <reason>"; these carry no errno.
Status readableOnlyBy(const UniqueFd& fd, const struct stat& st,
                      const std::string& where, uid_t reader);

// The account of `uid`: its name, home and primary group from the account
// database (getpwuid_r) and its supplementary groups (getgrouplist). A uid without
// an entry gets the kernel's overflow group (/proc/sys/fs/overflowgid,
// 65534 when unreadable) and no supplementary groups: never a group taken
// from a file, which would hand it whatever that group may read. Errors:
// "look up uid <uid>: <reason>".
Result<Account> accountOf(uid_t uid);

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

} // namespace haldrin
