// The merge that `sync --prune` and `sync --verbose` use: the same lines as
// the plain merge of line_list.h (trimmed, blanks and repeats dropped, the
// first kept, the new keys after the file's lines), and beside them what
// changed: the keys added, the lines removed, the keys already there, and
// what a ledger (ledger.h) is to hold afterwards: the lineDigest
// (fingerprint.h) of each line sync added, never the line itself. It is
// kept apart from the plain merge, which a sync without those options runs
// alone and which pays for none of this.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "error.h"
#include "file_io.h"
#include "key_list.h"

namespace haldrin {

// Whether a merge may remove lines.
enum class Prune {
  No,  // keep every line, as the plain merge does
  Yes, // remove the ledger's lines that the keys no longer list
};

// What one merge changed, every line trimmed.
struct KeyChanges {
  std::vector<std::string> added;   // keys appended, in the keys' order
  std::vector<std::string> removed; // file lines removed, in the file's order
  std::size_t unchanged = 0;        // keys that were in the file already
  // The lineDigest of each line of the new text that the ledger held, in
  // the file's order, then of each of `added`: what the ledger holds for
  // the file from now on.
  std::vector<std::string> recorded;
};

struct TrackedMerge {
  std::string text; // the new file text; empty when no line is left
  KeyChanges changes;
};

// The new text of a key file that held `fileText`, merged with `keys`:
// its lines (split at line feeds, trailing ones dropped), each trimmed
// (Unicode white space), blank lines and repeats dropped, the first copy
// kept, then each key not met before, trimmed likewise, each line followed
// by a line feed. A file line is the ledger's when the lineDigest of its
// trimmed text is in `ledger`: what the ledger held for the file, the
// digests of lines that this program appended and that were still there at
// the last run. With Prune::Yes a file line is removed, and only then, when
// it is the ledger's and not among `keys`. With Prune::No and any ledger,
// the text is exactly what mergeLinesInto (line_list.h) gives. The file's
// lines are digested only when `ledger` holds something.
TrackedMerge mergeTracked(std::string_view fileText, const KeyList& keys,
                          const std::vector<std::string>& ledger, Prune prune);

// A tracked merge of the file at `path` and the status of the descriptor
// it was read from.
struct TrackedFileMerge {
  TrackedMerge merge;
  std::optional<struct stat> file; // nullopt: there was no file
};

// mergeTracked over the file at `path`, read by readFile (file_io.h:
// following symbolic links, regular files of at most 64 MiB only). A
// missing file (ENOENT, and only that) counts as an empty one; other errors
// are readFile's, unchanged.
Result<TrackedFileMerge> readTrackedMerge(const std::string& path,
                                          const KeyList& keys,
                                          const std::vector<std::string>& ledger,
                                          Prune prune);
// The same for a file named relative to an open directory (file_io.h).
Result<TrackedFileMerge> readTrackedMerge(const FileAt& path,
                                          const KeyList& keys,
                                          const std::vector<std::string>& ledger,
                                          Prune prune);

} // namespace haldrin
