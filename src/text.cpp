#include "text.h"

#include <algorithm>
#include <optional>

namespace haldrin {
namespace {

constexpr Rune kInvalid{0xFFFD, 1, false};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool inRange(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

} // namespace

std::size_t utf8SequenceLength(std::string_view s) {
  const auto at = [&](std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
  };
  if (s.empty())
    return 0;
  const unsigned char b0 = at(0);
  if (b0 < 0x80)
    return 1;
  if (inRange(b0, 0xC2, 0xDF))
    return inRange(at(1), 0x80, 0xBF) ? 2 : 0;
  // The second byte's range is narrower after E0, ED, F0 and F4: that rules
  // out overlong forms, surrogates and values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 == 0xE0 || b0 == 0xF0)
    low = b0 == 0xE0 ? 0xA0 : 0x90;
  else if (b0 == 0xED || b0 == 0xF4)
    high = b0 == 0xED ? 0x9F : 0x8F;
  if (inRange(b0, 0xE0, 0xEF))
    return inRange(at(1), low, high) && inRange(at(2), 0x80, 0xBF) ? 3 : 0;
  if (inRange(b0, 0xF0, 0xF4))
    return inRange(at(1), low, high) && inRange(at(2), 0x80, 0xBF) &&
                   inRange(at(3), 0x80, 0xBF)
               ? 4
               : 0;
  return 0;
}

Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80)
    return {b0, 1, true};
  const std::size_t size = utf8SequenceLength(s);
  if (size == 0)
    return kInvalid;
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t cp = b0 & kLeadMask[size];
  for (std::size_t i = 1; i < size; ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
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

namespace {

// A byte that is a whole character and not white space: printable ASCII.
// Lines almost always begin and end with one, and then need no decoding.
bool isPrintableAscii(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7f;
}

} // namespace

std::string_view trimSpace(std::string_view s) {
  if (!s.empty() && isPrintableAscii(s.front()) && isPrintableAscii(s.back()))
    return s;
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

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = toLowerAscii(c);
  return out;
}

bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLowerAscii(a[i]) != toLowerAscii(b[i]))
      return false;
  return true;
}

std::string jsonQuote(std::string_view s) {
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
          out += kLowerHexDigits[b >> 4];
          out += kLowerHexDigits[b & 0xF];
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

std::string excerpt(std::string_view s) {
  if (s.size() <= kExcerptBytes)
    return std::string(s);
  const std::size_t room = kExcerptBytes - kCutMarker.size();
  std::size_t keep = 0;
  while (keep < room) {
    const std::size_t size = decodeRune(s.substr(keep)).size;
    if (keep + size > room)
      break;
    keep += size;
  }
  std::string out(s.substr(0, keep));
  out += kCutMarker;
  return out;
}

namespace {

// Characters that a terminal or a text view acts on rather than shows,
// beyond the C0 controls: the C1 controls (U+009B alone starts a CSI
// sequence on many terminals, U+009D an OSC one, U+0085 ends a line), the
// line and paragraph separators (U+2028, U+2029), at which some log viewers
// and editors start a new line, so that a comment could add a line of its
// own making to a report, and the controls that turn the direction of the
// text or isolate a part of it, with which a comment can make a line read
// as something it is not.
bool steersDisplay(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void appendEscaped(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += "\\x";
    out += kLowerHexDigits[b >> 4];
    out += kLowerHexDigits[b & 0xF];
  }
}

} // namespace

std::string printable(std::string_view s, std::size_t maxBytes) {
  const std::size_t room =
      maxBytes >= kCutMarker.size() ? maxBytes - kCutMarker.size() : 0;
  std::string out;
  out.reserve(std::min(s.size(), maxBytes));
  // The length of the output that still leaves room for the marker, known
  // once the first character or escape goes past that room.
  std::optional<std::size_t> cutAt;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    std::size_t size = 1;
    bool escape = b < 0x20 || b == 0x7f;
    if (b >= 0x80) {
      size = utf8SequenceLength(s);
      if (size == 0) {
        size = 1; // not UTF-8: this byte alone
        escape = true;
      } else {
        escape = steersDisplay(decodeRune(s).codePoint);
      }
    }
    // An escaped character is one piece, like the character it stands for:
    // a cut never leaves half of it.
    const std::size_t piece = escape ? 4 * size : size;
    if (!cutAt && out.size() + piece > room)
      cutAt = out.size();
    if (escape)
      appendEscaped(out, s.substr(0, size));
    else
      out.append(s.substr(0, size));
    s.remove_prefix(size);
    if (out.size() > maxBytes) {
      out.resize(*cutAt);
      out += kCutMarker;
      return out;
    }
  }
  return out;
}

std::string jsonReaderMessage(std::string_view what,
                              std::string_view lastRead) {
  if (what.starts_with("[json.exception.")) {
    const std::size_t end = what.find("] ");
    if (end != std::string_view::npos)
      what.remove_prefix(end + 2);
  }
  static constexpr std::string_view kLabel = "; last read: '";
  const std::size_t label = what.find(kLabel);
  if (label == std::string_view::npos)
    return std::string(what);
  const std::size_t start = label + kLabel.size();
  std::string_view read = what.substr(start);
  std::string_view rest; // after the closing quote
  if (read.starts_with(lastRead) && read.size() > lastRead.size() &&
      read[lastRead.size()] == '\'') {
    rest = read.substr(lastRead.size() + 1);
    read = read.substr(0, lastRead.size());
  }
  std::string out(what.substr(0, label));
  out += rest;
  return out;
}

std::size_t TextLines::count() const {
  if (text_.empty())
    return 0;
  std::size_t count = 1;
  const char* at = text_.data();
  const char* const end = text_.data() + text_.size();
  while (const void* lf =
             std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
    ++count;
    at = static_cast<const char*>(lf) + 1;
  }
  return count;
}

std::string shownLine(std::string_view text) {
  return printable(text, kMaxShownLine);
}

} // namespace haldrin
