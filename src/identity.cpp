#include "identity.h"

#include <cerrno>
#include <climits>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "path.h"

namespace haldrin {
namespace {

// setfsuid and setfsgid report nothing but the previous value; an invalid
// id (-1) changes nothing and so reads the current one.
constexpr uid_t kQueryUid = static_cast<uid_t>(-1);
constexpr gid_t kQueryGid = static_cast<gid_t>(-1);

uid_t currentFsuid() { return static_cast<uid_t>(::setfsuid(kQueryUid)); }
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

Result<std::string> absolutePath(std::string_view path) {
  if (path.starts_with('/'))
    return cleanPath(path);
  std::string cwd(PATH_MAX, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE)
      return fail(Error::fromErrno("getcwd", "", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return joinPath(cwd, path);
}

Result<std::optional<PathOwner>> findPathOwner(std::string_view path) {
  TRY_ASSIGN(const std::string absolute, absolutePath(path));
  std::string current;
  std::size_t pos = 1; // past the leading "/"
  while (pos < absolute.size()) {
    std::size_t slash = absolute.find('/', pos);
    const bool final = slash == std::string::npos;
    if (final)
      slash = absolute.size();
    current = absolute.substr(0, slash);
    pos = slash + 1;

    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR)
        return std::nullopt;
      return fail(Error::fromErrno("lstat", current, errno));
    }
    const bool counts = S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && !final);
    if (counts && st.st_uid != 0)
      return PathOwner{
          .component = current, .uid = st.st_uid, .gid = st.st_gid};
  }
  return std::nullopt;
}

Result<Account> accountOf(const PathOwner& owner) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(owner.uid, &entry, buffer.data(),
                                buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found != nullptr)
      break;
    // The manual lists these as "not found" from the various sources.
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
      return Account{.uid = owner.uid, .gid = owner.gid, .groups = {},
                     .name = {}};
    return fail(Error::fromErrno("look up uid", std::to_string(owner.uid), rc));
  }
  TRY_ASSIGN(std::vector<gid_t> groups, groupsOf(entry.pw_name, entry.pw_gid));
  return Account{.uid = owner.uid,
                 .gid = entry.pw_gid,
                 .groups = std::move(groups),
                 .name = entry.pw_name};
}

Result<std::optional<Account>> owningAccount(std::string_view path) {
  if (::geteuid() != 0)
    return std::nullopt;
  TRY_ASSIGN(const std::optional<PathOwner> owner, findPathOwner(path));
  if (!owner)
    return std::nullopt;
  TRY_ASSIGN(Account account, accountOf(*owner));
  return account;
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

Status actAsOwnerOf(std::string_view path) {
  TRY_ASSIGN(const std::optional<Account> account, owningAccount(path));
  if (!account)
    return {};
  return dropPrivileges(*account);
}

} // namespace haldrin
