// authorized_keys maintenance: cleaning and merging key lists and replacing
// the file so that it only ever grows by new keys.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace haldrin {

using LineList = std::vector<std::string>;

// Each entry trimmed (Unicode white space); empty entries and entries already
// seen (byte for byte) dropped; the first occurrence keeps its place.
LineList uniqueStrings(LineList list);

// uniqueStrings over `first` followed by `second`, with one seen-set: an
// entry of `second` equal to one of `first` is dropped.
LineList mergeUniqueLines(LineList first, LineList second);

// The file's lines, cleaned by uniqueStrings, following symbolic links.
// A missing file (ENOENT, and only that) gives an empty list; every other
// error (a directory, no permission, ...) is returned with the path in its
// text. Trailing line feeds are removed; carriage returns are left to the
// trimming.
Result<LineList> readLinesIfExists(const std::string& path);

// Merges `keys` into the file at `path` (existing lines first, in order,
// then the new keys) and replaces it atomically. An empty merged list writes
// nothing at all. Missing parent directories are created (0755 less the
// umask). The new file gets the old file's nine permission bits (following
// links) or 0600, and, when the old file existed, its owner and group where
// the process may set them. A symbolic link at `path` is read through and
// then replaced by a regular file.
Status writeAuthorizedKeys(const std::string& path, const LineList& keys);

// $HOME/.ssh/authorized_keys, cleaned lexically; ".ssh/authorized_keys"
// when HOME is unset or blank. Never fails.
std::string defaultAuthorizedKeysPath();

} // namespace haldrin
