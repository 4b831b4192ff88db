#include "identity.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <cstdint>
#include <cstring>
#include <endian.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

#include "strict_modes.h"

namespace haldrin {
namespace {

// setfsgid reports nothing but the previous value; an invalid id (-1)
// changes nothing and so reads the current one (currentFsuid, file_io.h,
// does the same for the uid).
constexpr gid_t kQueryGid = static_cast<gid_t>(-1);

gid_t currentFsgid() { return static_cast<gid_t>(::setfsgid(kQueryGid)); }

Result<std::vector<gid_t>> currentGroups() {
  for (;;) {
    const int count = ::getgroups(0, nullptr);
    if (count < 0)
      return fail(Error::fromErrno("getgroups", "", errno));
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    if (got >= 0) {
      groups.resize(static_cast<std::size_t>(got));
      return groups;
    }
    // The list grew between the two calls: ask again.
    if (errno != EINVAL)
      return fail(Error::fromErrno("getgroups", "", errno));
  }
}

Status setGroups(const std::vector<gid_t>& groups) {
  if (::setgroups(groups.size(), groups.data()) != 0)
    return fail(Error::fromErrno("setgroups", "", errno));
  return {};
}

// The supplementary groups of `name` with primary group `gid` (which
// getgrouplist includes).
Result<std::vector<gid_t>> groupsOf(const char* name, gid_t gid) {
  int count = 32;
  for (;;) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int wanted = count;
    if (::getgrouplist(name, gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    // -1 with `count` set to the number needed; a count that did not grow
    // would loop for ever, so that is an error.
    if (count <= wanted)
      return fail("look up the groups of " + std::string(name) +
                  ": no answer");
  }
}

} // namespace

namespace {

std::string groupName(gid_t gid) {
  const struct group* group = ::getgrgid(gid);
  return group != nullptr ? group->gr_name : "gid " + std::to_string(gid);
}

std::string userName(uid_t uid) {
  const struct passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "uid " + std::to_string(uid);
}

// One entry of a POSIX access ACL, as the kernel hands it over.
struct AclEntry {
  unsigned tag;
  unsigned perm;
  std::uint32_t id;
};

// The access ACL of the file open at `fd` (O_PATH will do: it is read
// through /proc/self/fd, which names that very file), or nothing when it
// has none beyond its mode. Errors: "<where>: cannot read its ACL: <reason>".
Result<std::vector<AclEntry>> accessAcl(const UniqueFd& fd,
                                        const std::string& where) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  const char* const name = "system.posix_acl_access";
  std::vector<unsigned char> bytes;
  for (int tries = 0;; ++tries) {
    const ssize_t size = ::getxattr(self.c_str(), name, nullptr, 0);
    if (size >= 0) {
      bytes.resize(static_cast<std::size_t>(size));
      const ssize_t got =
          ::getxattr(self.c_str(), name, bytes.data(), bytes.size());
      if (got >= 0) {
        bytes.resize(static_cast<std::size_t>(got));
        break;
      }
    }
    // Without an ACL, or on a file system without them, the mode says all.
    if (errno == ENODATA || errno == EOPNOTSUPP)
      return std::vector<AclEntry>{};
    // The ACL grew between the two calls: ask again, a few times.
    if (errno != ERANGE || tries == 3)
      return fail(where + ": cannot read its ACL: " + std::strerror(errno));
  }
  posix_acl_xattr_header header{};
  if (bytes.size() < sizeof header ||
      (bytes.size() - sizeof header) % sizeof(posix_acl_xattr_entry) != 0)
    return fail(where + ": cannot read its ACL: unknown format");
  std::memcpy(&header, bytes.data(), sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION)
    return fail(where + ": cannot read its ACL: unknown version");
  std::vector<AclEntry> entries;
  for (std::size_t at = sizeof header; at < bytes.size();
       at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry raw{};
    std::memcpy(&raw, bytes.data() + at, sizeof raw);
    entries.push_back(AclEntry{.tag = le16toh(raw.e_tag),
                               .perm = le16toh(raw.e_perm),
                               .id = le32toh(raw.e_id)});
  }
  return entries;
}

// One that a file's mode or access ACL lets read or write it, the owner
// left out.
struct Grant {
  enum Kind { Others, Group, NamedUser, NamedGroup } kind;
  std::uint32_t id; // the group's or named entry's id; 0 for Others
};

// Who besides the owner the mode and the access ACL of the file open at
// `fd` let do `perm` (ACL_READ or ACL_WRITE: the r or w bits of the mode).
// With an ACL the group bits are its mask: without `perm` there, no group
// and no named entry has it. Errors: accessAcl's.
Result<std::vector<Grant>> grantsBeyondOwner(const UniqueFd& fd,
                                             const struct stat& st,
                                             const std::string& where,
                                             unsigned perm) {
  const mode_t others = perm == ACL_WRITE ? S_IWOTH : S_IROTH;
  const mode_t group = perm == ACL_WRITE ? S_IWGRP : S_IRGRP;
  std::vector<Grant> grants;
  if ((st.st_mode & others) != 0)
    grants.push_back({Grant::Others, 0});
  if ((st.st_mode & group) == 0)
    return grants;
  TRY_ASSIGN(const std::vector<AclEntry> acl, accessAcl(fd, where));
  if (acl.empty())
    grants.push_back({Grant::Group, st.st_gid});
  for (const AclEntry& entry : acl) {
    if ((entry.perm & perm) == 0)
      continue;
    if (entry.tag == ACL_GROUP_OBJ)
      grants.push_back({Grant::Group, st.st_gid});
    else if (entry.tag == ACL_USER)
      grants.push_back({Grant::NamedUser, entry.id});
    else if (entry.tag == ACL_GROUP)
      grants.push_back({Grant::NamedGroup, entry.id});
  }
  return grants;
}

// How a grant names who holds it in a refusal: "others", "<group>", or
// "<user or group> through its ACL".
std::string grantee(const Grant& grant) {
  switch (grant.kind) {
  case Grant::Others:
    return "others";
  case Grant::Group:
    return groupName(grant.id);
  case Grant::NamedUser:
    return userName(grant.id) + " through its ACL";
  case Grant::NamedGroup:
    break;
  }
  return groupName(grant.id) + " through its ACL";
}

} // namespace

Result<std::optional<uid_t>> soleWriter(const UniqueFd& fd,
                                        const struct stat& st,
                                        const std::string& where) {
  std::optional<uid_t> one;
  if (st.st_uid != 0)
    one = st.st_uid;
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0)
    return one;
  TRY_ASSIGN(const std::vector<Grant> grants,
             grantsBeyondOwner(fd, st, where, ACL_WRITE));
  for (const Grant& grant : grants) {
    // A named user who is the owner or root adds no one.
    if (grant.kind == Grant::NamedUser &&
        (grant.id == st.st_uid || grant.id == 0))
      continue;
    const std::optional<uid_t> account =
        grant.kind == Grant::Group ? groupsOneAccount(grant.id) : std::nullopt;
    if (!account || (*account != 0 && one && *one != *account))
      return fail(where + ": writable by " + grantee(grant));
    if (*account != 0)
      one = account;
  }
  return one;
}

Status readableOnlyBy(const UniqueFd& fd, const struct stat& st,
                      const std::string& where, uid_t reader) {
  const auto allowed = [&](std::optional<uid_t> account) {
    return account &&
           (*account == 0 || *account == st.st_uid || *account == reader);
  };
  TRY_ASSIGN(const std::vector<Grant> grants,
             grantsBeyondOwner(fd, st, where, ACL_READ));
  for (const Grant& grant : grants) {
    std::optional<uid_t> account;
    if (grant.kind == Grant::Group)
      account = groupsOneAccount(grant.id);
    else if (grant.kind == Grant::NamedUser)
      account = grant.id;
    if (!allowed(account))
      // chmod 600 mends an ACL too: the group bits become its mask.
      return fail(where + ": readable by " + grantee(grant) + " (chmod 600 " +
                  where + ")");
  }
  return {};
}

namespace {

// The kernel's group for ids it has no name for.
gid_t overflowGid() {
  const Result<FileText> file = readFile("/proc/sys/fs/overflowgid");
  if (file) {
    const std::string& text = file->text;
    gid_t gid = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), gid);
    if (ec == std::errc() && end != text.data())
      return gid;
  }
  return 65534;
}

} // namespace

Result<Account> accountOf(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    const int rc =
        ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found != nullptr)
      break;
    // The manual lists these as "not found" from the various sources.
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
      return Account{.uid = uid, .gid = overflowGid(), .groups = {},
                     .name = {}, .home = {}};
    return fail(Error::fromErrno("look up uid", std::to_string(uid), rc));
  }
  TRY_ASSIGN(std::vector<gid_t> groups, groupsOf(entry.pw_name, entry.pw_gid));
  return Account{.uid = uid,
                 .gid = entry.pw_gid,
                 .groups = std::move(groups),
                 .name = entry.pw_name,
                 .home = entry.pw_dir};
}

std::string describeAccount(const Account& account) {
  const std::string uid = "uid " + std::to_string(account.uid);
  return account.name.empty() ? uid : account.name + " (" + uid + ")";
}

Result<ScopedFsIdentity>
ScopedFsIdentity::assume(const std::optional<Account>& account) {
  ScopedFsIdentity guard;
  if (!account)
    return guard;
  TRY_ASSIGN(guard.savedGroups_, currentGroups());
  guard.savedUid_ = currentFsuid();
  guard.savedGid_ = currentFsgid();
  // From here on the guard restores whatever was switched, also when a
  // later step fails.
  guard.active_ = true;
  TRY(setGroups(account->groups));
  ::setfsgid(account->gid);
  if (currentFsgid() != account->gid)
    return fail("setfsgid " + std::to_string(account->gid) + ": not taken");
  ::setfsuid(account->uid);
  if (currentFsuid() != account->uid)
    return fail("setfsuid " + std::to_string(account->uid) + ": not taken");
  return guard;
}

ScopedFsIdentity::ScopedFsIdentity(ScopedFsIdentity&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      savedUid_(other.savedUid_), savedGid_(other.savedGid_),
      savedGroups_(std::move(other.savedGroups_)) {}

ScopedFsIdentity::~ScopedFsIdentity() { restore(); }

void ScopedFsIdentity::restore() {
  if (!std::exchange(active_, false))
    return;
  // The user id first: while it is the account's, the file-system
  // capabilities are off, though setgroups needs none of them. Failures are
  // ignored: none is expected with root's effective uid, and each would
  // leave fewer rights, never more.
  ::setfsuid(savedUid_);
  ::setfsgid(savedGid_);
  ::setgroups(savedGroups_.size(), savedGroups_.data());
}

Status dropPrivileges(const Account& account) {
  TRY(setGroups(account.groups));
  if (::setgid(account.gid) != 0)
    return fail(Error::fromErrno("setgid", std::to_string(account.gid), errno));
  if (::setuid(account.uid) != 0)
    return fail(Error::fromErrno("setuid", std::to_string(account.uid), errno));
  // setuid as root sets all three user ids; check that it did, and that
  // nothing is left to get root back with.
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  const bool ids = ::getresuid(&ruid, &euid, &suid) == 0 &&
                   ::getresgid(&rgid, &egid, &sgid) == 0 &&
                   ruid == account.uid && euid == account.uid &&
                   suid == account.uid && rgid == account.gid &&
                   egid == account.gid && sgid == account.gid;
  if (!ids || (account.uid != 0 && ::setuid(0) == 0))
    return fail("drop to uid " + std::to_string(account.uid) + ": not taken");
  return {};
}

} // namespace haldrin
