// The prune ledger: for each authorized_keys file that `sync --prune`
// maintains, a digest of each line that sync itself appended to it. Only
// lines in the ledger may ever be removed, so its content decides what a
// run may delete: it is read as hostile, and a ledger that cannot be read
// whole is an error, never taken for an empty one written anew. The runs
// that prune with one state file take turns on its ledger, from the read to
// the save, so that none of them writes over what another recorded.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.h"
#include "error.h"
#include "file_io.h"
#include "placement.h"

namespace haldrin {

// The format that serializeLedger writes.
inline constexpr int kLedgerVersion = 2;

// How large a ledger file may be, in bytes: what loadLedger reads (it
// reads with readFile, whose limit the program's is) and therefore the most
// that ledgerTextToSave lets a run write, so that a ledger one run writes is
// always one the next run can read. The program always has the defaults;
// a test may give a smaller limit to both sides, to reach it with a small
// ledger.
struct LedgerLimits {
  std::size_t maxBytes = kMaxFileSize;
};

// The largest ledger file of the program.
inline constexpr std::size_t kMaxLedgerBytes = LedgerLimits{}.maxBytes;

struct Ledger {
  // Cleaned absolute authorized_keys path, whatever bytes it holds -> the
  // lineDigest (fingerprint.h) of each line sync appended there and that
  // was still in the file at the last run, in the file's order. A file
  // without lines has no entry.
  std::map<std::string, std::vector<std::string>> files;
  // The format the ledger was read in. One read in an older format is
  // written in kLedgerVersion's at the next save.
  int version = kLedgerVersion;

  bool operator==(const Ledger&) const = default;
};

// The ledger that belongs to the state file at `statePath`: beside it, its
// name with ".ledger" appended ("state.json" -> "state.json.ledger"), so that
// each state file has a ledger of its own.
std::string ledgerPathFor(std::string_view statePath);

// The file's layout, written by nlohmann's ordered_json with a two-space
// indent and a final newline, so that the same ledger always gives the
// same bytes:
//
//   {
//     "version": 2,
//     "files": [
//       {
//         "path": "/home/a/.ssh/authorized_keys",
//         "sha256": [
//           "<lineDigest>",
//           ...
//         ]
//       }
//     ]
//   }
//
// One entry per path with digests, in the byte order of the paths. A path
// that is valid UTF-8 is a JSON string under "path"; any other is
// "path_base64", the standard base64 of its bytes without padding, since
// JSON strings hold Unicode text only. Each digest line is 55 bytes (8 of
// indent, 43 and two quotes, a comma and a line feed), whatever the length
// of the line it stands for.
std::string serializeLedger(const Ledger& ledger);

// Reads a ledger text as serializeLedger writes it, and accepts nothing
// else; and the format before it, version 1, whose "files" object maps each
// path to the lines themselves, each of which is read as its lineDigest
// (version then says 1). The JSON reader stops at once at a value nested
// more than 4 deep (the top object, "files", an entry, its digests), and
// at a name repeated in one object.
//
// The top level must be an object holding exactly "version" (the number 1
// or 2) and "files"; every path must be absolute and clean (cleanPath) and
// appear once. Version 2: "files" is an array of objects, each with the
// fields "sha256" and one of "path" and "path_base64", the latter only for
// a path that is not valid UTF-8, without padding and canonical; "sha256"
// is an array of distinct digests, each 43 characters of canonical
// unpadded standard base64. Version 1: every line must be a string that is
// not blank, has no white space at either end (trimSpace), no line feed or
// carriage return, and appears once in its path's list.
//
// Errors, each a reason for loadLedger's message: the JSON reader's syntax
// error with its position and reason but without its excerpt ("parse error
// at line 1, column 5: ..."), "nested deeper than the 4 levels of a
// ledger", "name \"<name>\" appears twice in an object", "the ledger is not
// an object", "unknown field \"<name>\"", "unsupported version", "missing
// \"files\"", "\"files\" is not an array" (version 2), "\"files\" is not
// an object" (version 1), "a file entry is not an object", "unknown field
// \"<name>\" in a file entry", "a file entry has no path", "a file entry
// has both \"path\" and \"path_base64\"", "a path is not a string",
// "path_base64 \"<text>\" is not base64 without padding", "path_base64
// \"<text>\" is valid UTF-8, which is written as \"path\"", "path
// \"<path>\" is not absolute and clean", "path \"<path>\" appears twice",
// "missing \"sha256\" for \"<path>\"", "the digests of \"<path>\" are not
// an array", "a digest of \"<path>\" is not a string", "a digest of
// \"<path>\" is not an unpadded base64 SHA-256", "a digest of \"<path>\"
// appears twice"; version 1: "the lines of \"<path>\" are not an array",
// "a line of \"<path>\" is not a string", "a line of \"<path>\" is blank,
// padded or holds a line break", "a line of \"<path>\" appears twice"
// (names and paths cut by excerpt; the error printer escapes them).
Result<Ledger> parseLedger(std::string_view json);

// What ends the error about a ledger that is refused as it stands: how to
// go on, and what that costs.
inline constexpr std::string_view kLedgerRecovery =
    "; delete it to go on: the lines it recorded then count as hand-written "
    "and are never pruned, and nothing else is lost";

// The ledger the placement reached, read through the descriptor the walk
// judged (readPlaced, placement.h). A missing file (ENOENT, and only that) is an empty
// ledger: nothing has been recorded yet. The file is refused, on the status
// of the descriptor that is read, before anything else is checked or read,
// when it is not owned by the effective uid ("<path>: owned by uid <n>"),
// for it could be someone else's list of what to delete, or when its group
// or others may write it ("<path>: writable by others"). Those errors, and
// those of a file that is not a regular one or is larger than
// limits.maxBytes (readFile's texts), and "<path>: broken ledger:
// <reason>" with parseLedger's reason, end with kLedgerRecovery. Other
// errors are readFile's, unchanged (open, stat and read errors: no
// permission, ...).
Result<Ledger> loadLedger(const Placement& placement,
                          LedgerLimits limits = {});
// loadLedger of the file at `path`, placed with the caller's rights
// (placePath, Judge::Nothing); placePath's errors too.
Result<Ledger> loadLedger(const std::string& path, LedgerLimits limits = {});

// The ledger beside the state file that `state` placed: its name with
// ".ledger" after it, in the directory that placement holds (placeBeside),
// named ledgerPathFor(state.shown) in error lines. Errors: placeBeside's.
Result<Placement> placeLedger(const Placement& state);

// The lock that makes the runs that prune with the state file that `state`
// placed take turns on its ledger: lockPlaced (placement.h) on the lock file
// beside the state file, lockFileName of its name
// (".state.json.haldrin-client-lock"), in the directory the placement
// holds: made when missing by the account the run acts as (a root run has
// become the state file's owner already), mode 0600, never removed. Not the
// state file, which another account may be able to open and hold locked,
// nor the ledger, whose every save renames a new file over the locked one.
// Held until the descriptor is closed; to be held from loadLedger to the
// last saveLedger, and taken before the lock of authorized_keys, so that
// runs that need both wait for them in the same order. `missing` as
// lockPlaced takes it: a run that writes nothing makes no lock file, and
// holds none when there is none. Errors: lockPlaced's.
Result<UniqueFd> lockLedger(const Placement& state, const Deadline& deadline,
                            LockFile missing = LockFile::Make);
// lockLedger for the state file at `statePath`, placed with the caller's
// rights; placePath's errors too ("open <statePath>: Is a directory" for a
// path that ends in "/", "." or "..").
Result<UniqueFd> lockLedger(const std::string& statePath,
                            const Deadline& deadline);

// serializeLedger(ledger), provided that it is at most limits.maxBytes long
// and so can be read back. Errors: "<path>: cannot record the lines this
// run adds: the ledger would be <n> bytes, more than the <limit> bytes (64
// MiB) it may hold" (the part in parentheses for a limit in whole MiB),
// with kLedgerRecovery (a new ledger holds only what one run adds: at most
// the million keys of one answer, 55 MB of digests).
Result<std::string> ledgerTextToSave(const std::string& path,
                                     const Ledger& ledger,
                                     LedgerLimits limits = {});

// Replaces the file at the placement's name atomically and durably
// (prepareReplacement, placement.h) with mode 0600, whatever the umask,
// with ledgerTextToSave's text; temporary name ".ledger.<random>". The
// directory must exist (it holds the state file). A failure leaves an
// existing file untouched and no temporary file behind; the errors are
// ledgerTextToSave's and the platform's. The placement is closed after
// (closePlaced), its errors returned.
Status saveLedger(Placement& placement, const Ledger& ledger,
                  LedgerLimits limits = {});
// saveLedger at `path`, placed with the caller's rights; placePath's errors
// too.
Status saveLedger(const std::string& path, const Ledger& ledger,
                  LedgerLimits limits = {});

} // namespace haldrin
