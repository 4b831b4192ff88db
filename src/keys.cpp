#include "keys.h"

#include "random.h"

namespace haldrin {

Status validateKey(std::string_view value, std::string_view label) {
  if (value.size() != kKeyLength)
    return fail(std::string(label) + " must be exactly " +
                std::to_string(kKeyLength) + " characters");
  // Only ASCII white space is refused: no byte of a multi-byte UTF-8
  // character is below 0x80, so a byte search cannot split one.
  if (value.find_first_of(" \t\n\r") != std::string_view::npos)
    return fail(std::string(label) + " must not contain whitespace");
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
