// Helpers shared by the fuzz targets: splitting an input into fields and
// stopping loudly when a property does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace haldrin::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces of `text` between `separator` bytes; always at least one.
inline std::vector<std::string> splitAt(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text);
      return pieces;
    }
    pieces.emplace_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
}

// Ends the run as a crash, so that libFuzzer keeps the input.
[[noreturn]] inline void propertyFailed(const char* what,
                                        std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %s\n%.*s\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds)
    propertyFailed(what, detail);
}

// Length of the well-formed UTF-8 sequence at the start of `s` (Unicode
// table 3-7), or 0 when none starts there. Written from the table, not from
// the program's decoder, so that the two check each other.
inline std::size_t wellFormedLength(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  if (s.empty())
    return 0;
  const unsigned b = byte(0);
  if (b <= 0x7F)
    return 1;
  if (b >= 0xC2 && b <= 0xDF)
    return in(1, 0x80, 0xBF) ? 2 : 0;
  if (b == 0xE0)
    return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
    return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (b == 0xED)
    return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (b == 0xF0)
    return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3)
    return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (b == 0xF4)
    return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// `s` with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD.
inline std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const std::size_t n = wellFormedLength(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

} // namespace haldrin::fuzz
