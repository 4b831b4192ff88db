// The state file: what a registration leaves for later syncs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "placement.h"

namespace haldrin {

// A point in time in UTC with nanosecond precision. The default value is the
// zero time, 0001-01-01T00:00:00Z, which a missing or null "createdAt"
// leaves in the record.
struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z; the default is the zero time.
  std::int64_t unixSeconds = -62135596800;
  std::uint32_t nanos = 0; // 0 .. 999'999'999

  static Timestamp fromSystemClock(std::chrono::system_clock::time_point t);
  bool isZero() const { return *this == Timestamp{}; }
  bool operator==(const Timestamp&) const = default;
};

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS[.fraction]Z", the fraction only when
// it is not zero, with up to nine digits and no trailing zeros.
std::string formatRFC3339(const Timestamp& t);

// Parses an RFC 3339 timestamp ("Z" or a numeric offset, optional fraction of
// up to nine digits) and converts it to UTC. Error: `cannot parse "<text>" as
// an RFC 3339 timestamp`, the text cut by excerpt (text.h).
Result<Timestamp> parseRFC3339(std::string_view text);

// The persisted record of a registration.
struct state {
  std::string APIBaseURL;
  std::string UserKey;
  std::string ServerKey;
  std::string Name;
  Timestamp CreatedAt;

  bool operator==(const state&) const = default;
};

// The file's layout: one field per line, two-space indent, in field order,
// every field always present, strings escaped by jsonQuote, a final newline.
std::string serializeState(const state& s);

// Reads a JSON text whose top level is an object (or null, giving an empty
// record). Keys match fields exactly, else without regard to letter case;
// unknown keys are ignored; of repeated keys the last counts; null and
// missing keys leave a field empty. Errors: the JSON reader's syntax error
// with its position and reason but without its excerpt of the text, which
// may hold the password of the base URL or the keys ("parse error at line 1,
// column 5: syntax error while parsing value - invalid literal"); a type
// mismatch (a non-object top level, a non-string field); or the timestamp
// parser's error for a malformed "createdAt".
Result<state> parseState(std::string_view json);

// Reads and checks the state file the placement reached (readPlaced,
// placement.h: through the descriptor the walk judged): the saved user and
// server keys must pass validateKey ("saved user id", then "saved server
// key"), and the base URL must not be blank ("saved state is missing the
// API base URL"). File system errors (a missing file: "open <path>: No such
// file or directory", reachable through Error::sysErrno; not a regular
// file; over 64 MiB) and JSON errors are returned unchanged.
Result<state> loadState(const Placement& placement);
// loadState of the file at `path`, placed with the caller's rights
// (placePath, Judge::Nothing); placePath's errors too.
Result<state> loadState(const std::string& path);

// Makes the placement's missing directories (makeDirectories: 0755 less the
// umask) and replaces the file at its name atomically and durably with mode
// 0600, whatever the umask; temporary name ".state.<random>". A failure
// leaves an existing file untouched and no temporary file behind. The
// placement is closed after (closePlaced), its errors returned.
Status saveState(Placement& placement, const state& s);
// saveState at `path`, placed with the caller's rights; placePath's errors
// too.
Status saveState(const std::string& path, const state& s);

// <configuration directory>/haldrin-client/state.json, where the directory
// is $XDG_CONFIG_HOME if absolute, else $HOME/.config, else "."; cleaned
// lexically. Never fails.
std::string defaultStatePath();

} // namespace haldrin
