#include "strict_modes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/stat.h>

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

// Root's or the account's, and writable by neither group nor others.
bool safeOwnerAndMode(const struct stat& st, uid_t uid) {
  return (st.st_uid == 0 || st.st_uid == uid) && (st.st_mode & 022) == 0;
}

} // namespace

std::string strictModesProblem(std::string_view path, uid_t uid,
                               std::string_view home) {
  const std::string given(path);
  const std::optional<std::string> file = resolved(given);
  if (!file)
    return "realpath " + given + " failed: " + std::strerror(errno);
  // A home directory that does not resolve does not stop the walk, as in
  // sshd: it then goes on up to "/".
  const std::optional<std::string> homeDir =
      home.empty() ? std::nullopt : resolved(std::string(home));

  struct stat st {};
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return *file + " is not a regular file";
  if (!safeOwnerAndMode(st, uid))
    return "bad ownership or modes for file " + *file;

  std::string dir = *file;
  for (;;) {
    dir = parentDirectory(dir);
    if (::stat(dir.c_str(), &st) != 0 || !safeOwnerAndMode(st, uid))
      return "bad ownership or modes for directory " + dir;
    if ((homeDir && dir == *homeDir) || dir == "/")
      return {};
  }
}

} // namespace haldrin
