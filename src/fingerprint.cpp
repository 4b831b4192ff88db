#include "fingerprint.h"

#include <array>
#include <cstdint>
#include <new>
#include <openssl/evp.h>
#include <utility>

#include "text.h"

namespace haldrin {
namespace {

// The types sshd accepts in authorized_keys. A line that starts with any
// other word is read as options followed by a key.
constexpr std::string_view kKeyTypes[] = {
    "ssh-ed25519",
    "ssh-rsa",
    "ssh-dss",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "ssh-xmss@openssh.com",
    "ssh-ed25519-cert-v01@openssh.com",
    "ssh-rsa-cert-v01@openssh.com",
    "ssh-dss-cert-v01@openssh.com",
    "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    "sk-ssh-ed25519-cert-v01@openssh.com",
    "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ssh-xmss-cert-v01@openssh.com",
};

bool isKeyType(std::string_view word) {
  for (auto type : kKeyTypes) {
    if (word == type) {
      return true;
    }
  }
  return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) {
    ++i;
  }
  return s.substr(i);
}

// Splits off the first word (up to a space or tab) of `s`.
std::string_view takeWord(std::string_view& s) {
  std::size_t end = 0;
  while (end < s.size() && !isBlank(s[end])) {
    ++end;
  }
  auto word = s.substr(0, end);
  s.remove_prefix(end);
  return word;
}

// The bytes that standard base64 `text` (padded to a multiple of four)
// encodes, or nothing when it is not such text.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > (1u << 20)) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  // EVP_DecodeBlock skips white space at either end, which a word has none
  // of, and counts padding as zero bytes, which are taken off below.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) {
    return std::nullopt;
  }
  out.resize(out.size() - padding);
  return out;
}

// True when the blob starts with the SSH string `type` (a 32-bit big-endian
// length, then the name), as every public key blob does.
bool blobNamesType(std::string_view blob, std::string_view type) {
  if (blob.size() < 4) {
    return false;
  }
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    length = length << 8 | static_cast<unsigned char>(blob[i]);
  }
  return length == type.size() && blob.substr(4, length) == type;
}

// The SHA-256 of `bytes` in standard base64 without padding, or nothing
// when the digest cannot be made (the context cannot be allocated).
std::optional<std::string> sha256Base64(std::string_view bytes) {
  // Fetched once: the implicit fetch of EVP_sha256() is repeated in every
  // call, and the ledger's merge digests every line of a file.
  static const EVP_MD* const sha256 = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestSize = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digestSize,
                 sha256, nullptr) != 1) {
    return std::nullopt;
  }
  std::array<char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          digest.data(), static_cast<int>(digestSize));
  std::string_view encoded(text.data(), static_cast<std::size_t>(n));
  while (!encoded.empty() && encoded.back() == '=') {
    encoded.remove_suffix(1);
  }
  return std::string(encoded);
}

std::optional<std::string> sha256Fingerprint(std::string_view blob) {
  auto digest = sha256Base64(blob);
  if (!digest) {
    return std::nullopt;
  }
  return "SHA256:" + *digest;
}

// The key at the very start of `s`, as "TYPE BASE64 [COMMENT]".
std::optional<PublicKeyLine> readKey(std::string_view s) {
  auto type = takeWord(s);
  if (!isKeyType(type)) {
    return std::nullopt;
  }
  s = skipBlanks(s);
  auto blob = decodeBase64(takeWord(s));
  if (!blob || !blobNamesType(*blob, type)) {
    return std::nullopt;
  }
  auto fingerprint = sha256Fingerprint(*blob);
  if (!fingerprint) {
    return std::nullopt;
  }
  return PublicKeyLine{std::string(type), std::move(*fingerprint),
                       std::string(trimSpace(s))};
}

// `s` after its options, or nothing when a quoted part never ends.
std::optional<std::string_view> skipOptions(std::string_view s) {
  bool quoted = false;
  std::size_t i = 0;
  for (; i < s.size() && (quoted || !isBlank(s[i])); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    }
  }
  if (quoted) {
    return std::nullopt;
  }
  return s.substr(i);
}

} // namespace

std::optional<PublicKeyLine> parsePublicKeyLine(std::string_view line) {
  line = skipBlanks(line);
  // sshd skips comment lines before it looks for options.
  if (line.empty() || line.front() == '#') {
    return std::nullopt;
  }
  if (auto key = readKey(line)) {
    return key;
  }
  auto rest = skipOptions(line);
  if (!rest) {
    return std::nullopt;
  }
  return readKey(skipBlanks(*rest));
}

std::string lineDigest(std::string_view line) {
  auto digest = sha256Base64(line);
  // Only a failed allocation stops a digest of bytes in memory; the run
  // ends as it would on any other.
  if (!digest) {
    throw std::bad_alloc();
  }
  return std::move(*digest);
}

std::string describeKeyLine(std::string_view line) {
  auto key = parsePublicKeyLine(line);
  if (!key) {
    return printable(line.substr(0, kShownLineBytes));
  }
  std::string out = key->type + " " + key->fingerprint;
  if (!key->comment.empty()) {
    out += " " + printable(key->comment, kExcerptBytes);
  }
  return out;
}

} // namespace haldrin
