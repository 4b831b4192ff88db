#include "identity.h"

#include <cerrno>
#include <charconv>
#include <deque>
#include <fcntl.h>
#include <climits>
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

#include "path.h"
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

namespace {

// The kernel's own limit on links in one resolution.
constexpr int kMaxLinks = 40;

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

// The one account other than root that may change the file or directory
// open at `fd`, whose status is `st`: its owner; its group's one account
// (groupsOneAccount) when the group may write. Nullopt: root alone, and so
// for a sticky directory of root's (such as /tmp), where each may replace
// only what it owns, so that what lies in it decides. Errors, when more
// than one account may: "<where>: writable by others", "<where>: writable
// by <group>" (a group that holds more than one account, or none),
// "<where>: writable by <user or group> through its ACL" (a named entry of
// its ACL that grants write), and accessAcl's.
Result<std::optional<uid_t>> soleWriter(const UniqueFd& fd,
                                        const struct stat& st,
                                        const std::string& where) {
  std::optional<uid_t> one;
  if (st.st_uid != 0)
    one = st.st_uid;
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0)
    return one;
  if ((st.st_mode & S_IWOTH) != 0)
    return fail(where + ": writable by others");
  // With an ACL the group bits are its mask: without write there, no named
  // entry may write either.
  if ((st.st_mode & S_IWGRP) == 0)
    return one;
  const auto add = [&](std::optional<uid_t> account,
                       const std::string& who) -> Status {
    if (!account || (*account != 0 && one && *one != *account))
      return fail(where + ": writable by " + who);
    if (*account != 0)
      one = account;
    return {};
  };
  TRY_ASSIGN(const std::vector<AclEntry> acl, accessAcl(fd, where));
  if (acl.empty()) {
    TRY(add(groupsOneAccount(st.st_gid), groupName(st.st_gid)));
    return one;
  }
  for (const AclEntry& entry : acl) {
    if ((entry.perm & ACL_WRITE) == 0)
      continue;
    if (entry.tag == ACL_GROUP_OBJ)
      TRY(add(groupsOneAccount(st.st_gid), groupName(st.st_gid)));
    else if (entry.tag == ACL_USER && entry.id != st.st_uid && entry.id != 0)
      return fail(where + ": writable by " + userName(entry.id) +
                  " through its ACL");
    else if (entry.tag == ACL_GROUP)
      return fail(where + ": writable by " + groupName(entry.id) +
                  " through its ACL");
  }
  return one;
}

// One walk over a path: the position reached, the links met so far, and
// the owner found.
class Walker {
public:
  Walker(std::string_view given, FinalFile final, Judge judge)
      : given_(given), final_(final), judge_(judge) {}

  // The walk of `absolute` (which starts with "/").
  Result<WalkedPath> run(std::string_view absolute) {
    TRY_ASSIGN(Position start, root());
    TRY_ASSIGN(Reached reached, descend(std::move(start), split(absolute)));
    if (!stopped() && reached.missing.empty())
      TRY(examineFinal(reached.at, reached.name));
    WalkedPath out;
    out.owner = owner_;
    if (stopped())
      return out;
    out.directory = std::move(reached.at.fd);
    out.where = std::move(reached.at.where);
    out.missing = std::move(reached.missing);
    out.name = std::move(reached.name);
    out.behindLink = reached.behindLink;
    return out;
  }

private:
  struct Position {
    UniqueFd fd;       // O_PATH descriptor of a directory
    std::string where; // its path, links resolved
  };
  struct Reached {
    Position at; // the directory that holds `name`, or the deepest one
    std::vector<std::string> missing;
    std::string name;
    bool behindLink = false; // some of `missing` come from a link's target
  };
  using Parts = std::deque<std::string>;

  static Parts split(std::string_view path) {
    Parts parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
      std::size_t slash = path.find('/', pos);
      if (slash == std::string_view::npos)
        slash = path.size();
      if (slash > pos)
        parts.emplace_back(path.substr(pos, slash - pos));
      pos = slash + 1;
    }
    return parts;
  }

  static std::string child(const std::string& where, std::string_view name) {
    return where == "/" ? "/" + std::string(name)
                        : where + "/" + std::string(name);
  }

  Error error(int err) const { return Error::fromErrno("open", given_, err); }
  bool stopped() const { return judge_ == Judge::FirstOwner && owner_; }

  // Finds the account of a component: a link's owner (who alone may have
  // chosen its target), else the one account that may write it.
  Status judge(const UniqueFd& fd, const struct stat& st,
               const std::string& where) {
    if (judge_ != Judge::FirstOwner || owner_)
      return {};
    std::optional<uid_t> writer;
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0)
        writer = st.st_uid;
    } else {
      TRY_ASSIGN(writer, soleWriter(fd, st, where));
    }
    if (writer)
      owner_ = PathOwner{.component = where, .uid = *writer};
    return {};
  }

  Result<Position> root() const {
    UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
      return fail(error(errno));
    return Position{.fd = std::move(fd), .where = "/"};
  }

  // The target of the link open at `link`, counted against the limit.
  Result<std::string> readLink(const UniqueFd& link) {
    if (++links_ > kMaxLinks)
      return fail(error(ELOOP));
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
    if (n < 0)
      return fail(error(errno));
    if (static_cast<std::size_t>(n) == target.size())
      return fail(error(ENAMETOOLONG));
    if (n == 0)
      return fail(error(ENOENT));
    target.resize(static_cast<std::size_t>(n));
    return target;
  }

  // Where a link's target starts: "/" for an absolute one, else the
  // directory that holds the link.
  Result<Position> startOf(const std::string& target,
                           const Position& here) const {
    if (target.starts_with('/'))
      return root();
    UniqueFd fd(::fcntl(here.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd)
      return fail(error(errno));
    return Position{.fd = std::move(fd), .where = here.where};
  }

  // Goes through every part but the last, following links and "..", and
  // returns the directory that holds the last one (or the deepest that
  // exists, with the rest missing). Stops early once an owner is found.
  Result<Reached> descend(Position at, Parts parts) {
    // A trailing "." or ".." names a directory, never a file.
    if (parts.empty() || parts.back() == "." || parts.back() == "..")
      return fail(error(EISDIR));
    std::string name = std::move(parts.back());
    parts.pop_back();
    // How many of the parts at the front come from links' targets.
    std::size_t fromLinks = 0;
    while (!parts.empty() && !stopped()) {
      std::string part = std::move(parts.front());
      parts.pop_front();
      const bool linked = fromLinks > 0;
      if (linked)
        --fromLinks;
      if (part == ".")
        continue;
      if (part == "..") {
        UniqueFd up(::openat(at.fd.get(), "..",
                             O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up)
          return fail(error(errno));
        const std::size_t slash = at.where.rfind('/');
        at.where = slash == 0 ? "/" : at.where.substr(0, slash);
        TRY(judgeOpen(up, at.where));
        at.fd = std::move(up);
        continue;
      }
      UniqueFd next(::openat(at.fd.get(), part.c_str(),
                             O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        if (errno != ENOENT)
          return fail(error(errno));
        // The rest is to be made; the kernel cannot go up from what is
        // not there.
        std::vector<std::string> missing{part};
        for (std::string& rest : parts) {
          if (rest == "..")
            return fail(error(ENOENT));
          if (rest != ".")
            missing.push_back(std::move(rest));
        }
        return Reached{.at = std::move(at),
                       .missing = std::move(missing),
                       .name = std::move(name),
                       .behindLink = linked || fromLinks > 0};
      }
      struct stat st {};
      if (::fstat(next.get(), &st) != 0)
        return fail(error(errno));
      const std::string where = child(at.where, part);
      TRY(judge(next, st, where));
      if (S_ISLNK(st.st_mode)) {
        TRY_ASSIGN(const std::string target, readLink(next));
        Parts expanded = split(target);
        if (expanded.empty()) // "/"
          expanded.emplace_back(".");
        parts.insert(parts.begin(), expanded.begin(), expanded.end());
        fromLinks += expanded.size();
        // A relative target goes on from the link's directory, `at`.
        if (target.starts_with('/')) {
          TRY_ASSIGN(at, root());
        }
        continue;
      }
      if (!S_ISDIR(st.st_mode))
        return fail(error(ENOTDIR));
      at = Position{.fd = std::move(next), .where = where};
    }
    return Reached{.at = std::move(at),
                   .missing = {},
                   .name = std::move(name),
                   .behindLink = false};
  }

  Status judgeOpen(const UniqueFd& fd, const std::string& where) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return fail(error(errno));
    return judge(fd, st, where);
  }

  // Judges the final name in `at`: a link by its owner and then its target,
  // walked to its end for judgement only; a file as final_ says.
  Status examineFinal(const Position& at, const std::string& name) {
    if (judge_ == Judge::Nothing)
      return {};
    UniqueFd fd(::openat(at.fd.get(), name.c_str(),
                         O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
      return errno == ENOENT ? Status{} : fail(error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return fail(error(errno));
    const std::string where = child(at.where, name);
    if (S_ISLNK(st.st_mode)) {
      TRY(judge(fd, st, where));
      if (stopped())
        return {};
      TRY_ASSIGN(const std::string target, readLink(fd));
      Parts parts = split(target);
      // A target that names a directory ("/", "x/..") holds no lines to
      // read: reading it fails as "not a regular file" whoever reads.
      if (parts.empty() || parts.back() == "." || parts.back() == "..")
        return {};
      TRY_ASSIGN(Position start, startOf(target, at));
      TRY_ASSIGN(const Reached reached,
                 descend(std::move(start), std::move(parts)));
      if (stopped() || !reached.missing.empty())
        return {};
      return examineFinal(reached.at, reached.name);
    }
    if (S_ISREG(st.st_mode) && final_ == FinalFile::Counts)
      return judge(fd, st, where);
    return {};
  }

  std::string given_;
  FinalFile final_;
  Judge judge_;
  int links_ = 0;
  std::optional<PathOwner> owner_;
};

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

Result<WalkedPath> walkPath(std::string_view path, FinalFile final,
                            Judge judge) {
  std::string absolute(path);
  if (!path.starts_with('/')) {
    // Not cleaned: ".." must go where the kernel takes it.
    TRY_ASSIGN(const std::string cwd, absolutePath("."));
    absolute = cwd + "/" + absolute;
  }
  Walker walker(path, final, judge);
  // A trailing "/" names a directory, never a file, and would leave the
  // name that later steps work on differing from the path's last part.
  if (absolute.ends_with('/'))
    return fail(Error::fromErrno("open", path, EISDIR));
  return walker.run(absolute);
}

Result<std::optional<PathOwner>> findPathOwner(std::string_view path,
                                               FinalFile final) {
  TRY_ASSIGN(WalkedPath walked, walkPath(path, final, Judge::FirstOwner));
  return std::move(walked.owner);
}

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

Result<std::optional<Account>> owningAccount(std::string_view path,
                                             FinalFile final) {
  if (::geteuid() != 0)
    return std::nullopt;
  TRY_ASSIGN(const std::optional<PathOwner> owner, findPathOwner(path, final));
  if (!owner)
    return std::nullopt;
  TRY_ASSIGN(Account account, accountOf(owner->uid));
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

Status actAsOwnerOf(std::string_view path, Unresolved unresolved) {
  if (::geteuid() != 0)
    return {};
  Result<std::optional<PathOwner>> owner =
      findPathOwner(path, FinalFile::Counts);
  // Errors that the path's text and root's own components give any open
  // of it, as the walk stops at the first component that is not root's:
  // the use meets them again. Any other (a refusal, a failing system call)
  // leaves the rest of the path unjudged, and is the run's end.
  if (!owner && unresolved == Unresolved::LeftToItsUse) {
    const int err = owner.error().sysErrno();
    if (err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG ||
        err == EISDIR || err == ENOENT)
      return {};
  }
  if (!owner)
    return fail(std::move(owner.error()));
  if (!*owner)
    return {};
  TRY_ASSIGN(const Account account, accountOf((*owner)->uid));
  return dropPrivileges(account);
}

} // namespace haldrin
