#include "text.h"

namespace haldrin {
namespace {

constexpr Rune kInvalid{0xFFFD, 1, false};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

} // namespace

Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80)
    return {b0, 1, true};
  std::size_t size;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (s.size() < size)
    return kInvalid;
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!isContinuation(b))
      return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return kInvalid;
  return {cp, size, true};
}

Rune decodeLastRune(std::string_view s) {
  // A character is at most 4 bytes: find the last lead byte within reach and
  // accept it only if it decodes to exactly the remaining bytes.
  const std::size_t end = s.size();
  const std::size_t lowest = end >= 4 ? end - 4 : 0;
  for (std::size_t start = end; start-- > lowest;) {
    if (isContinuation(static_cast<unsigned char>(s[start])))
      continue;
    Rune r = decodeRune(s.substr(start));
    if (r.valid && start + r.size == end)
      return r;
    break;
  }
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80)
    return {last, 1, true};
  return kInvalid;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
  case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
  case 0x85: case 0xA0: case 0x1680:
  case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (!r.valid || !isUnicodeSpace(r.codePoint))
      break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    Rune r = decodeLastRune(s);
    if (!r.valid || !isUnicodeSpace(r.codePoint))
      break;
    s.remove_suffix(r.size);
  }
  return s;
}

std::string jsonQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20 || b == '<' || b == '>' || b == '&') {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
      }
      s.remove_prefix(1);
      continue;
    }
    Rune r = decodeRune(s);
    if (!r.valid)
      out += "\\ufffd";
    else if (r.codePoint == 0x2028)
      out += "\\u2028";
    else if (r.codePoint == 0x2029)
      out += "\\u2029";
    else
      out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

} // namespace haldrin
