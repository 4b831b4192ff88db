#include "strict_modes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <vector>

#include "path.h"

namespace haldrin {
namespace {

std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> buffer(
      ::realpath(path.c_str(), nullptr), &std::free);
  if (!buffer)
    return std::nullopt;
  return std::string(buffer.get());
}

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

// The home directory resolved, or nullopt: a home that does not resolve
// does not stop the walk, as in sshd: it then goes on up to "/".
std::optional<std::string> resolvedHome(std::string_view home) {
  return home.empty() ? std::nullopt : resolved(std::string(home));
}

// The walk over the resolved directory `dir` and those above it, up to the
// resolved home or "/".
std::string directoriesProblem(std::string dir, uid_t uid,
                               const std::optional<std::string>& homeDir) {
  struct stat st {};
  for (;;) {
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !safeOwnerAndMode(st, uid))
      return "bad ownership or modes for directory " + dir;
    if ((homeDir && dir == *homeDir) || dir == "/")
      return {};
    dir = parentDirectory(dir);
  }
}

std::string realpathFailure(const std::string& given) {
  const int error = errno;
  return "realpath " + given + " failed: " + std::strerror(error);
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

std::string strictModesProblem(std::string_view path, uid_t uid,
                               std::string_view home) {
  const std::string given(path);
  const std::optional<std::string> file = resolved(given);
  if (!file)
    return realpathFailure(given);

  struct stat st {};
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return *file + " is not a regular file";
  if (!safeOwnerAndMode(st, uid))
    return "bad ownership or modes for file " + *file;
  return directoriesProblem(parentDirectory(*file), uid, resolvedHome(home));
}

std::string strictModesDirectoryProblem(std::string_view dir, uid_t uid,
                                        std::string_view home) {
  const std::string given(dir);
  const std::optional<std::string> resolvedDir = resolved(given);
  if (!resolvedDir)
    return realpathFailure(given);
  return directoriesProblem(*resolvedDir, uid, resolvedHome(home));
}

} // namespace haldrin
