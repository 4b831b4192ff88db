#include "authorized_keys.h"

#include <cstdlib>
#include <optional>
#include <sys/stat.h>

#include "atomic_file.h"
#include "path.h"
#include "text.h"

namespace haldrin {

Status writeAuthorizedKeys(const std::string& path, const LineList& keys) {
  TRY_ASSIGN(const std::string content, readMergedLines(path, keys));
  if (content.empty())
    return {};
  TRY(createParentDirectories(path));

  // The old file's permission bits carry over (never its set-ID or sticky
  // bits). So do its owner and group: when root syncs another account's
  // file, a root-owned 0600 result would lock that account out, because the
  // SSH daemon reads the file as the account.
  ReplaceRequest request{.path = path,
                         .prefix = ".authorized_keys.",
                         .content = content,
                         .mode = 0600,
                         .owner = std::nullopt};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    request.mode = st.st_mode & 0777;
    request.owner = FileOwner{st.st_uid, st.st_gid};
  }
  return replaceFileAtomically(request);
}

std::string defaultAuthorizedKeysPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || trimSpace(home).empty())
    return ".ssh/authorized_keys";
  return joinPath(home, ".ssh/authorized_keys");
}

} // namespace haldrin
