#include "strict_modes.h"

#include <cstdlib>
#include <grp.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <vector>

namespace haldrin {
namespace {

// Root's or the account's, writable by no others, and writable by the
// group only when the owner is the group's one member: Debian's sshd
// allows the user private groups that its accounts get by default.
bool safeOwnerAndMode(const struct stat& st, uid_t uid) {
  if (st.st_uid != 0 && st.st_uid != uid)
    return false;
  if ((st.st_mode & 002) != 0)
    return false;
  return (st.st_mode & 020) == 0 || groupsOneAccount(st.st_gid) == st.st_uid;
}

} // namespace

std::optional<uid_t> groupsOneAccount(gid_t gid) {
  const struct group* group = ::getgrgid(gid);
  if (group == nullptr)
    return std::nullopt;
  // Copied before the next look-up overwrites them.
  std::vector<std::string> listed;
  for (char** member = group->gr_mem; member != nullptr && *member != nullptr;
       ++member)
    listed.emplace_back(*member);

  std::optional<uid_t> one;
  bool more = false;
  const auto count = [&](uid_t uid) {
    if (one && *one != uid)
      more = true;
    one = uid;
  };
  ::setpwent();
  while (const struct passwd* entry = ::getpwent())
    if (entry->pw_gid == gid)
      count(entry->pw_uid);
  ::endpwent();
  for (const std::string& name : listed) {
    const struct passwd* entry = ::getpwnam(name.c_str());
    // A member without an entry is someone the database cannot name: not
    // the one account.
    if (entry == nullptr)
      return std::nullopt;
    count(entry->pw_uid);
  }
  if (more)
    return std::nullopt;
  return one;
}

std::string strictModesVerdict(const SeenFile* file,
                               const std::vector<SeenFile>& directories,
                               uid_t uid, std::string_view homeResolved) {
  if (file != nullptr) {
    if (!S_ISREG(file->status.st_mode))
      return file->where + " is not a regular file";
    if (!safeOwnerAndMode(file->status, uid))
      return "bad ownership or modes for file " + file->where;
  }
  for (auto dir = directories.rbegin(); dir != directories.rend(); ++dir) {
    if (!S_ISDIR(dir->status.st_mode) || !safeOwnerAndMode(dir->status, uid))
      return "bad ownership or modes for directory " + dir->where;
    if (!homeResolved.empty() && dir->where == homeResolved)
      return {};
  }
  return {};
}

std::string resolvedHome(std::string_view home) {
  if (home.empty())
    return {};
  std::unique_ptr<char, decltype(&std::free)> buffer(
      ::realpath(std::string(home).c_str(), nullptr), &std::free);
  return buffer ? std::string(buffer.get()) : std::string();
}

} // namespace haldrin
