// Naming an authorized_keys line for a person: its key type, its SHA-256
// fingerprint as ssh-keygen -lf prints it, and its comment. Reports of what
// a run added or removed show lines this way, so that a reader can match
// them with the keys on their own machines. Beside it, the digest by which
// the prune ledger knows a line.
#pragma once

#include <cstddef>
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

// The size of a lineDigest: 256 bits in base64 without padding.
inline constexpr std::size_t kLineDigestSize = 43;

// The SHA-256 of the bytes of `line`, as they stand, in standard base64
// without padding (kLineDigestSize characters). The prune ledger records
// lines this way: a line of megabytes costs it no more than a short one,
// and a key it no longer needs is not kept in a second file. Like any
// allocation, it throws std::bad_alloc when OpenSSL cannot allocate the
// digest's context; it fails in no other way.
std::string lineDigest(std::string_view line);

// "TYPE SHA256:FINGERPRINT COMMENT", without " COMMENT" when there is none,
// the comment escaped by printable() and cut at kExcerptBytes; for a line
// that holds no public key, its first kShownLineBytes bytes escaped by
// printable().
std::string describeKeyLine(std::string_view line);

} // namespace haldrin
