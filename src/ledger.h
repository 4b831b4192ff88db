// The prune ledger: for each authorized_keys file that `sync --prune`
// maintains, the exact lines that sync itself appended to it. Only lines in
// the ledger may ever be removed, so its content decides what a run may
// delete: it is read as hostile, and a ledger that cannot be read whole is
// an error, never taken for an empty one written anew.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "error.h"
#include "line_list.h"

namespace haldrin {

struct Ledger {
  // Cleaned absolute authorized_keys path -> the lines sync appended there
  // and that were still in the file at the last run, in the file's order.
  // A file without lines has no entry.
  std::map<std::string, LineList> files;

  bool operator==(const Ledger&) const = default;
};

// The ledger that belongs to the state file at `statePath`: beside it, its
// name with ".ledger" appended ("state.json" -> "state.json.ledger"), so that
// each state file has a ledger of its own.
std::string ledgerPathFor(std::string_view statePath);

// The file's layout: an object with "version": 1 and "files", an object
// from path to an array of lines; two-space indent, one line per entry,
// strings escaped by jsonQuote, paths sorted, paths without lines left out,
// a final newline.
std::string serializeLedger(const Ledger& ledger);

// Reads a ledger text as serializeLedger writes it, and accepts nothing
// else: the top level must be an object holding exactly "version" (the
// number 1) and "files"; no object may repeat a name; every path must be
// absolute and clean (cleanPath); every line must be a string that is not
// blank, has no white space at either end (trimSpace), no line feed or
// carriage return, and appears once in its path's list. Errors, each a
// reason for loadLedger's message: the JSON reader's syntax error with its
// position and reason but without its excerpt ("parse error at line 1,
// column 5: ..."), or "name \"<name>\" appears twice in an object", "the
// ledger is not an object", "unknown field \"<name>\"", "unsupported
// version", "missing \"files\"", "\"files\" is not an object", "path
// \"<path>\" is not absolute and clean", "the lines of \"<path>\" are not
// an array", "a line of \"<path>\" is not a string", "a line of \"<path>\"
// is blank, padded or holds a line break", "a line of \"<path>\" appears
// twice" (names and paths cut by excerpt; the error printer escapes them).
Result<Ledger> parseLedger(std::string_view json);

// The ledger at `path`. A missing file (ENOENT, and only that) is an empty
// ledger: nothing has been recorded yet. Errors: readFile's (file_io.h: not
// a regular file, over 64 MiB, no permission, ...), unchanged, and
// "<path>: broken ledger: <reason>" with parseLedger's reason.
Result<Ledger> loadLedger(const std::string& path);

// Replaces the file at `path` atomically and durably with mode 0600,
// whatever the umask; temporary name ".ledger.<random>". The directory
// must exist (it holds the state file). A failure leaves an existing file
// untouched and no temporary file behind; the errors are the platform's.
Status saveLedger(const std::string& path, const Ledger& ledger);

} // namespace haldrin
