#include "keys.h"

#include <cerrno>
#include <sys/random.h>

#include "text.h"

namespace haldrin {

Status validateKey(std::string_view value, std::string_view label) {
  if (value.size() != kKeyLength)
    return fail(std::string(label) + " must be exactly " +
                std::to_string(kKeyLength) + " characters");
  // Only ASCII white space is refused here; the decoding walk matters only
  // because a multi-byte character can never contain one of these bytes.
  while (!value.empty()) {
    Rune r = decodeRune(value);
    if (r.valid && (r.codePoint == ' ' || r.codePoint == '\t' ||
                    r.codePoint == '\n' || r.codePoint == '\r'))
      return fail(std::string(label) + " must not contain whitespace");
    value.remove_prefix(r.size);
  }
  return {};
}

Status secureRandomBytes(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(Error::fromErrno("getrandom", "", errno));
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> generateKey(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string key(length, '\0');
  TRY(secureRandomBytes(key.data(), key.size()));
  for (char& c : key)
    c = kAlphabet[static_cast<unsigned char>(c) & 31];
  return key;
}

} // namespace haldrin
