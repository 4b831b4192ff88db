// Text helpers shared by the key rules, the state file, the API client and
// the authorized_keys routines: UTF-8 decoding, Unicode trimming and JSON
// string quoting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace haldrin {

// One decoded UTF-8 character. An invalid or truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF decodes as U+FFFD with size 1
// and valid == false; a correctly encoded U+FFFD has valid == true.
struct Rune {
  char32_t codePoint;
  std::size_t size;
  bool valid;
};

// Decodes the character at the start of s. s must not be empty.
Rune decodeRune(std::string_view s);

// Decodes the character at the end of s. s must not be empty.
Rune decodeLastRune(std::string_view s);

// True for the code points with the Unicode White_Space property.
bool isUnicodeSpace(char32_t c);

// s without the Unicode white space at both ends. Only validly encoded
// white space is removed; NUL, U+200B, U+FEFF and invalid bytes stay.
std::string_view trimSpace(std::string_view s);

// s as a JSON string literal, quotes included: '"' and '\\' escaped with a
// backslash; \b \f \n \r \t; other bytes below 0x20 and '<', '>', '&' as
// \u00XX (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029; every
// byte that is not part of valid UTF-8 as \ufffd; everything else as is.
std::string jsonQuote(std::string_view s);

} // namespace haldrin
