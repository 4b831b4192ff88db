// Lists of key lines, as the key service sends them and authorized_keys
// holds them: cleaning the keys (trimming, dropping blanks and repeats), and
// the one merge of new keys after a file's lines, which every sync and
// check's preview use: done in the file's own read buffer, and, when asked,
// telling what changed and pruning what the ledger recorded. Both go
// through the same walk, so that both keep the same lines.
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

using LineList = std::vector<std::string>;

// Each key trimmed (Unicode white space); empty keys and keys already seen
// (byte for byte) dropped; the first occurrence keeps its place. The views
// are trimmed and the repeats dropped; no key's bytes are copied or moved.
KeyList uniqueKeys(KeyList keys);

// Whether a merge may remove lines.
enum class Prune {
  No,  // keep every line
  Yes, // remove the ledger's lines that the keys no longer list
};

// What a merge is to tell beside its text, and what it may remove.
struct Tracking {
  // The lineDigest (fingerprint.h) of each line the ledger records for the
  // file: lines this program appended and that were still there at the
  // last run. Null for a merge that keeps no ledger: no line is digested
  // and nothing is recorded.
  const std::vector<std::string>* ledger = nullptr;
  Prune prune = Prune::No;
  // Whether KeyChanges is filled; a ledger fills it anyway.
  bool report = false;
};

// What one merge changed, every line trimmed; empty for a merge asked for
// no report and given no ledger.
struct KeyChanges {
  // The keys appended, in the keys' order: views into the keys merged,
  // valid while they live.
  std::vector<std::string_view> added;
  std::vector<std::string> removed; // file lines removed, in the file's order
  std::size_t unchanged = 0;        // distinct keys that the kept lines held
  // The lineDigest of each line of the new text that the ledger held, in
  // the file's order, then of each of `added`: what the ledger holds for
  // the file from now on. Empty without a ledger.
  std::vector<std::string> recorded;
};

// What replacing a key file's text `oldText` with the lines of `keys`
// changes, both cleaned as uniqueKeys cleans keys: `added`, the keys the old
// text does not hold, in the keys' order; `removed`, the old lines the keys
// do not hold, in the file's order; `unchanged`, the keys it holds. Nothing
// `recorded`: for a file written whole, which keeps no ledger.
KeyChanges changesBetween(std::string_view oldText, const KeyList& keys);

// How large a key file a run may write, in bytes: what readFile reads
// (kMaxFileSize), and so what the next sync, prune and check of the file
// read back; a file any larger, once written, would stop every one of them
// and keep its keys from ever being pruned. The program always has the
// default; a test may give a smaller limit, to reach it with a small file.
struct KeyFileLimits {
  std::size_t maxBytes = kMaxFileSize;
};

// Whether `size` bytes of a key file at `path` may be written: at most
// limits.maxBytes. Errors: "<path>: <what> would be <n> bytes, more than
// the <limit> that the next run reads back: nothing was written; <fix>",
// the limit as limitText (file_io.h) words it.
Status fitsReadBack(const std::string& path, std::string_view what,
                    std::size_t size, KeyFileLimits limits,
                    std::string_view fix);

struct Merge {
  std::string text; // the new text; empty when no line is left
  KeyChanges changes;
};

// The new text of a key file that held `text`: the lines of `text` (its
// trailing line feeds removed, then split at every line feed; a carriage
// return is left to the trimming) followed by `keys`, cleaned as one list
// as uniqueKeys cleans keys, so that a key the file holds is not added
// again; each followed by a line feed; empty when no line is left. Built in
// `text`'s own buffer: when its capacity leaves room for one line feed and
// every key with a line feed after `text.size()` bytes, no byte of it is
// copied to another buffer; otherwise the buffer is enlarged once, before
// the merge.
//
// A file line is the ledger's when the lineDigest of its trimmed text is in
// `tracking.ledger`. With Prune::Yes a file line is removed, and only then,
// when it is the ledger's and not among `keys`; it still counts as met, so
// that its later copies go too. With Prune::No the text is the same
// whatever the tracking. The file's lines are digested only when the
// ledger holds something, and the added keys only when there is a ledger.
Merge mergeLinesInto(std::string text, const KeyList& keys,
                     const Tracking& tracking = {});

// A merged key file and what it was made from.
struct MergedLines {
  std::string text;                 // the new text, as mergeLinesInto gives it
  KeyChanges changes;               // what it changed, as mergeLinesInto tells
  std::optional<struct stat> file;  // the status of the file read (through
                                    // its descriptor); nullopt: no file
};

// The room to read a key file with (readFile's `room`) so that merging
// `keys` into it (mergeLinesInto) is done in the buffer it was read into.
std::size_t mergeRoom(const KeyList& keys);

// mergeLinesInto over the text of `file`, read with mergeRoom(keys) of
// room; nullopt (no file) counts as an empty one.
MergedLines mergeFileText(std::optional<FileText> file, const KeyList& keys,
                          const Tracking& tracking = {});

// mergeLinesInto over the text of the file at `path`, read (following
// symbolic links) into a buffer with room for the merge. A missing file
// (ENOENT, and only that) counts as an empty one; every other error is
// readFile's (file_io.h), with the path in its text: "open <path>:
// <reason>" (ENOTDIR, EACCES, ...), "<path>: not a regular file" (a
// directory, a FIFO, a device), "<path>: larger than 64 MiB" or "read
// <path>: <reason>".
Result<MergedLines> readMergedLines(const std::string& path,
                                    const KeyList& keys,
                                    const Tracking& tracking = {});
// The same for a file named relative to an open directory (file_io.h).
Result<MergedLines> readMergedLines(const FileAt& path, const KeyList& keys,
                                    const Tracking& tracking = {});

} // namespace haldrin
