// Lists of key lines, as the key service sends them and authorized_keys
// holds them: cleaning (trimming, dropping blanks and repeats), a file's
// lines, and the merge of new keys after them. Every function here goes
// through the same walk, so that all of them keep the same lines.
#pragma once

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

// Each entry trimmed (Unicode white space); empty entries and entries already
// seen (byte for byte) dropped; the first occurrence keeps its place.
LineList uniqueStrings(LineList list);

// uniqueStrings over keys held as views: the views are trimmed and the
// repeats dropped; no key's bytes are copied or moved.
KeyList uniqueKeys(KeyList keys);

// uniqueStrings over `first` followed by `second`, with one seen-set: an
// entry of `second` equal to one of `first` is dropped.
LineList mergeUniqueLines(LineList first, LineList second);

// The lines of a file's text, as views into it: trailing line feeds
// removed, then split at every line feed; none for a text that is empty
// after that. Nothing else is removed (a carriage return is left to the
// trimming).
std::vector<std::string_view> splitLines(std::string_view text);

// The new text of a key file that held `text`: the lines of `text`
// (splitLines) and then `keys`, cleaned as by mergeUniqueLines, each
// followed by a line feed; empty when no line is left. Built in `text`'s own
// buffer: when its capacity leaves room for one line feed and every key with
// a line feed after `text.size()` bytes, no byte of it is copied to another
// buffer; otherwise the buffer is enlarged once, before the merge.
std::string mergeLinesInto(std::string text, const KeyList& keys);

// The file's lines, cleaned by uniqueStrings, following symbolic links.
// A missing file (ENOENT, and only that) gives an empty list; every other
// error is readFile's (file_io.h), with the path in its text: "open <path>:
// <reason>" (ENOTDIR, EACCES, ...), "<path>: not a regular file" (a
// directory, a FIFO, a device), "<path>: larger than 64 MiB" or "read
// <path>: <reason>".
Result<LineList> readLinesIfExists(const std::string& path);

// A merged key file and what it was made from.
struct MergedLines {
  std::string text;                 // the new text, as mergeLinesInto gives it
  std::optional<struct stat> file;  // the status of the file read (through
                                    // its descriptor); nullopt: no file
};

// mergeLinesInto over the text of the file at `path`, read (following
// symbolic links) into a buffer with room for the merge: the lines that
// readLinesIfExists gives, then `keys`, cleaned as by mergeUniqueLines, each
// followed by a line feed; empty when no line is left. A missing file counts
// as an empty one; other errors as for readLinesIfExists.
Result<MergedLines> readMergedLines(const std::string& path,
                                    const KeyList& keys);
// The same for a file named relative to an open directory (file_io.h).
Result<MergedLines> readMergedLines(const FileAt& path, const KeyList& keys);

} // namespace haldrin
