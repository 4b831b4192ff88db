// The rules for user and server keys: exactly 8 bytes, no white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"

namespace haldrin {

inline constexpr std::size_t kKeyLength = 8;

// Checks a key. Errors (plain, no cause), the length tested first:
//   "<label> must be exactly 8 characters"   length in bytes is not 8
//   "<label> must not contain whitespace"    a space, tab, LF or CR inside
// No other character is rejected; invalid UTF-8 bytes pass.
Status validateKey(std::string_view value, std::string_view label);

// A new key of `length` characters from "ABCDEFGHJKLMNPQRSTUVWXYZ23456789",
// each from one byte of the system's secure random source (its low 5 bits).
// Error: the random source's failure.
Result<std::string> generateKey(std::size_t length);

} // namespace haldrin
