// authorized_keys lines for tests. keyLine builds a real public key line
// from its wire form, for the tests that read keys as sshd does (type, blob,
// fingerprint); keyLineLike builds a line that only looks like one, for the
// tests where the program carries keys as text and what matters is their
// number and their bytes; digestsOf is what a ledger records of lines.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fingerprint.h"

namespace haldrin::test {

// The SSH wire form of a string: its length in 4 bytes, then the bytes.
inline std::string sshString(std::string_view s) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((n >> shift) & 0xff);
  return out + std::string(s);
}

// Standard base64 with padding, as key lines carry their blob.
inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A well-formed public key line of `type` whose blob is the type name and
// `fields`, then " comment" unless the comment is empty.
inline std::string keyLine(std::string_view type,
                           const std::vector<std::string>& fields,
                           std::string_view comment = "") {
  std::string blob = sshString(type);
  for (const std::string& field : fields)
    blob += sshString(field);
  std::string line = std::string(type) + " " + base64(blob);
  if (!comment.empty())
    line += " " + std::string(comment);
  return line;
}

// An ssh-ed25519 key line whose 32 key bytes are all `fill`: a different
// fill, a different key and fingerprint.
inline std::string ed25519Line(char fill, std::string_view comment = "") {
  return keyLine("ssh-ed25519", {std::string(32, fill)}, comment);
}

// "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI<tag> <comment>": the opening of
// a real ed25519 blob with `tag` in place of the key, so that lines told
// apart by their tags are distinct keys to the program; no key sshd could
// use.
inline std::string keyLineLike(std::string_view tag, std::string_view comment) {
  return "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + std::string(tag) + " " +
         std::string(comment);
}

// What a ledger holds for `lines`: the digest of each, in order.
inline std::vector<std::string>
digestsOf(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    out.push_back(lineDigest(line));
  return out;
}

} // namespace haldrin::test
