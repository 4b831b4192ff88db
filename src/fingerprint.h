// Naming an authorized_keys line for a person: its key type, its SHA-256
// fingerprint as ssh-keygen -lf prints it, and its comment. Reports of what
// a run added or removed show lines this way, so that a reader can match
// them with the keys on their own machines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace haldrin {

// An authorized_keys line that holds a public key, read as sshd reads it:
// when the line does not start with a key, options come first (up to the
// first space or tab outside double quotes, where \" does not end a quoted
// part) and the key follows them.
struct PublicKeyLine {
  std::string type;        // the key type as written, e.g. "ssh-ed25519"
  std::string fingerprint; // "SHA256:" and the unpadded base64 of the
                           // SHA-256 of the decoded key blob
  std::string comment;     // what follows the key, trimmed; untrusted, raw
};

// The key in `line`, or nothing when the line is a comment ('#' first) or
// holds no public key of a known type (the plain, security-key and
// certificate types of OpenSSH) whose base64 blob decodes and starts with
// that same type name.
std::optional<PublicKeyLine> parsePublicKeyLine(std::string_view line);

// The longest part of a line that is not a key shown by describeKeyLine.
inline constexpr std::size_t kShownLineBytes = 60;

// "TYPE SHA256:FINGERPRINT COMMENT", without " COMMENT" when there is none,
// the comment escaped by printable() and cut at kExcerptBytes; for a line
// that holds no public key, its first kShownLineBytes bytes escaped by
// printable().
std::string describeKeyLine(std::string_view line);

} // namespace haldrin
