// authorized_keys maintenance: replacing the file with its lines and new
// keys merged (line_list.h), so that it only ever grows by new keys.
#pragma once

#include <string>

#include "error.h"
#include "line_list.h"

namespace haldrin {

// Merges `keys` into the file at `path` (existing lines first, in order,
// then the new keys: readMergedLines, whose errors it returns) and replaces
// it atomically. An empty merged list writes nothing at all. Missing parent
// directories are created (0755 less the umask). The new file gets the old
// file's nine permission bits (following links) or 0600, and, when the old
// file existed, its owner and group where the process may set them. A
// symbolic link at `path` is read through and then replaced by a regular
// file.
Status writeAuthorizedKeys(const std::string& path, const LineList& keys);

// $HOME/.ssh/authorized_keys, cleaned lexically; ".ssh/authorized_keys"
// when HOME is unset or blank. Never fails.
std::string defaultAuthorizedKeysPath();

} // namespace haldrin
