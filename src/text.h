// Text helpers shared by every module above: UTF-8 decoding and validation,
// Unicode trimming, the lines of a key file's text, ASCII case folding, hex digits, JSON string quoting, the
// JSON reader's messages, and the excerpts and escapes that keep error lines
// short and harmless to a terminal. Pure functions on bytes; nothing here
// knows about files, URLs or keys.
#pragma once

#include <cstddef>
#include <cstring>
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

// Length of the well-formed UTF-8 sequence at the start of `s` (Unicode's
// table 3-7): 1 for an ASCII byte, 2 to 4 for a valid multi-byte character,
// 0 when `s` is empty or starts with an ill-formed or cut-off sequence.
std::size_t utf8SequenceLength(std::string_view s);

// Decodes the character at the start of s. s must not be empty.
Rune decodeRune(std::string_view s);

// Decodes the character at the end of s. s must not be empty.
Rune decodeLastRune(std::string_view s);

// True for the code points with the Unicode White_Space property.
bool isUnicodeSpace(char32_t c);

// s without the Unicode white space at both ends. Only validly encoded
// white space is removed; NUL, U+200B, U+FEFF and invalid bytes stay.
std::string_view trimSpace(std::string_view s);

// c with A-Z mapped to a-z; every other byte as it is.
constexpr char toLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// s with A-Z mapped to a-z.
std::string lowerAscii(std::string_view s);

// Equality with A-Z and a-z taken as equal; other bytes compared as they are.
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);

// The hex digits of a byte, in upper or lower case.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// s as a JSON string literal, quotes included: '"' and '\\' escaped with a
// backslash; \b \f \n \r \t; other bytes below 0x20 and '<', '>', '&' as
// \u00XX (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029; every
// byte that is not part of valid UTF-8 as \ufffd; everything else as is.
std::string jsonQuote(std::string_view s);

// The longest excerpt of untrusted text (a server's status line or Location
// header, the JSON reader's view of an answer, ...) that an error shows.
inline constexpr std::size_t kExcerptBytes = 200;

// What ends an excerpt that was cut.
inline constexpr std::string_view kCutMarker = "...(cut)";

// `s` as an excerpt for an error line: as it is when at most kExcerptBytes
// long; else its longest prefix that ends on a character boundary (a valid
// UTF-8 sequence is never split; other bytes count one by one) and leaves
// room for kCutMarker, followed by kCutMarker: at most kExcerptBytes bytes
// in all. Untrusted text can be megabytes long, and an error line ends up
// in the journal, so every excerpt of it goes through here.
std::string excerpt(std::string_view s);

// `s` fit for a terminal or a log: every byte below 0x20, 0x7f and every
// byte that is not part of valid UTF-8 written as "\xNN" (lower-case hex,
// "\x1b" for ESC), and so is each byte of the C1 controls (U+0080 to
// U+009F: "\xc2\x9b" for the one-character CSI), of the line and paragraph
// separators (U+2028 as "\xe2\x80\xa8", U+2029) and of the controls of
// direction and isolation (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069), so that no escape sequence of a server's reaches the terminal,
// no line is broken where a log viewer would break it, no text is shown
// turned around, and the text stays valid UTF-8; everything
// else (valid UTF-8, the backslash included) as it is. When the result would
// be longer than `maxBytes`, it ends after the last character or escaped
// character that leaves room for kCutMarker, followed by kCutMarker, at most
// maxBytes bytes in all (maxBytes must be at least the marker's size).
std::string printable(std::string_view s,
                      std::size_t maxBytes = static_cast<std::size_t>(-1));

// The most a line of the program's own output shows of its text, after
// escaping: an error line quoting the service's error message (65536 bytes)
// with its status text and the words around it fits when it needs no
// escapes; a text full of control bytes, which escaping makes four times as
// long, is cut instead.
inline constexpr std::size_t kMaxShownLine = 65536 + 4096;

// `text` as a line of output shows it: printable(text, kMaxShownLine).
// What every error line, finding and note goes through, so that no text
// from outside steers a terminal or a journal, or fills either.
std::string shownLine(std::string_view text);

// A message of the JSON reader without the tag it starts with
// ("[json.exception.parse_error.101] ") and without its excerpt of the
// input, "; last read: '<lastRead>'", which can hold secrets; `lastRead` is
// the token text the reader hands to its parse_error event, which its
// message quotes. When the message does not hold that excerpt where the
// reader puts it, everything from "; last read: " on is taken as the
// excerpt, so that none of the input is ever kept. The position ("at line
// 1, column 5") and the reason stay, and what follows the excerpt. Other
// texts as they are.
std::string jsonReaderMessage(std::string_view what, std::string_view lastRead);

// The lines of a key file's text: trailing line feeds removed, then split
// at every line feed (a carriage return stays, for the trimming); none when
// nothing is left. Found one by one, as views into the text, so that a walk
// over tens of thousands of lines needs no list of them.
class TextLines {
public:
  class End {};
  class Iterator {
  public:
    Iterator() = default;
    explicit Iterator(std::string_view text) : rest_(text), done_(false) {
      next();
    }
    std::string_view operator*() const { return line_; }
    Iterator& operator++() {
      next();
      return *this;
    }
    bool operator==(End) const { return done_; }

  private:
    void next() {
      if (!more_) {
        done_ = true;
        return;
      }
      const void* lf = std::memchr(rest_.data(), '\n', rest_.size());
      if (lf == nullptr) {
        line_ = rest_;
        more_ = false;
        return;
      }
      const auto length =
          static_cast<std::size_t>(static_cast<const char*>(lf) - rest_.data());
      line_ = rest_.substr(0, length);
      rest_.remove_prefix(length + 1);
    }

    std::string_view rest_;
    std::string_view line_;
    bool more_ = true;
    bool done_ = true;
  };

  explicit TextLines(std::string_view text) : text_(text) {
    while (!text_.empty() && text_.back() == '\n')
      text_.remove_suffix(1);
  }
  Iterator begin() const {
    return text_.empty() ? Iterator() : Iterator(text_);
  }
  End end() const { return {}; }
  // How many lines there are, counted with one search per line: lines of
  // keys are hundreds of bytes long, and the search takes them in wide
  // steps.
  std::size_t count() const;

private:
  std::string_view text_;
};

} // namespace haldrin
