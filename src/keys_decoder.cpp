#include "keys_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "huge_pages.h"
#include "key_list.h"
#include "text.h"

namespace haldrin {
namespace {

using nlohmann::json;

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes that can continue a number or a literal (true, false, null).
bool isScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
}

bool isStructural(char c) {
  return c == '[' || c == ']' || c == '{' || c == '}' || c == ',' ||
         c == ':' || c == '"';
}

// Asks a deadline whether it has passed, on every 4096th call only: the
// clock costs more than a step of decoding.
class DeadlinePoll {
public:
  explicit DeadlinePoll(const Deadline* deadline) : deadline_(deadline) {}

  // One step more; true once the deadline has been seen to pass (never
  // without one).
  bool step() {
    if (deadline_ == nullptr || passed_ || (++steps_ & 4095) != 0)
      return passed_;
    passed_ = deadline_->remaining().count() <= 0;
    return passed_;
  }

  // Whether a step has seen the deadline pass.
  bool passed() const { return passed_; }

private:
  const Deadline* deadline_;
  unsigned steps_ = 0;
  bool passed_ = false;
};

// Thrown by BytesUntilDeadline and caught in decodeWithReader, never
// further: the reader has no other way to stop at once. Were the input to
// end early instead, the reader would first build an error message holding
// the whole token it was reading, which for a string of tens of megabytes
// takes longer than reading it did.
struct DeadlinePassed {};

// The body's bytes as the JSON reader takes them, one at a time, until the
// deadline has passed.
class BytesUntilDeadline {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  BytesUntilDeadline(const char* at, DeadlinePoll* poll)
      : at_(at), poll_(poll) {}

  reference operator*() const { return *at_; }
  BytesUntilDeadline& operator++() {
    ++at_;
    if (poll_->step())
      throw DeadlinePassed{};
    return *this;
  }
  BytesUntilDeadline operator++(int) {
    BytesUntilDeadline before = *this;
    ++*this;
    return before;
  }
  bool operator==(const BytesUntilDeadline& other) const {
    return at_ == other.at_;
  }

private:
  const char* at_;
  DeadlinePoll* poll_;
};

// Builds the key list from the reader's events. It keeps reading after a
// type mismatch so that a syntax error later in the value is still found.
class KeyListSax {
public:
  std::vector<std::string> keys;
  std::optional<std::string> typeError;
  std::optional<std::size_t> errorPosition;
  std::string errorText;
  // The reader's excerpt of the input, quoted in errorText.
  std::string lastRead;

  bool null() {
    if (depth_ == 1)
      keys.emplace_back();
    return true; // a top-level null is an empty list
  }
  bool boolean(bool) { return mismatch("a boolean"); }
  bool number_integer(json::number_integer_t) { return mismatch("a number"); }
  bool number_unsigned(json::number_unsigned_t) {
    return mismatch("a number");
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return mismatch("a number");
  }
  bool string(json::string_t& value) {
    if (depth_ == 1) {
      if (!typeError)
        keys.push_back(std::move(value));
      return true;
    }
    return mismatch("a string");
  }
  bool binary(json::binary_t&) { return mismatch("binary data"); }
  bool start_object(std::size_t) {
    mismatch("an object");
    ++depth_;
    return true;
  }
  bool key(json::string_t&) { return true; }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ != 0)
      mismatch("an array");
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    errorPosition = position;
    errorText = error.what();
    lastRead = token;
    return false;
  }

private:
  bool mismatch(const char* what) {
    if (depth_ > 1 || typeError)
      return true; // inside an element already reported
    if (depth_ == 0)
      typeError = std::string("type mismatch: want an array of strings, got ") +
                  what;
    else
      typeError = "type mismatch: want a string at index " +
                  std::to_string(keys.size()) + ", got " + what;
    return true;
  }

  int depth_ = 0;
};

// A byte of a JSON string that stands for itself and needs no check:
// printable ASCII but the backslash. Control characters and the bytes of
// multi-byte UTF-8 sequences (0x80 and up) are both below 0x20 as signed
// chars.
bool isPlainStringByte(char c) {
  return static_cast<signed char>(c) >= 0x20 && c != '\\';
}

// True when every byte of `text` is plain. A byte loop on purpose: at the
// sizes accounts have, a few hundred keys, testing 16 bytes at a time with
// vector code saved a few hundredths of a millisecond per sync.
bool allPlain(std::string_view text) {
  return std::all_of(text.begin(), text.end(), isPlainStringByte);
}

// One character after a backslash, for the escapes that stand for a single
// byte; 0 for any other (\u escapes included).
char simpleEscape(char c) {
  switch (c) {
  case '"': return '"';
  case '\\': return '\\';
  case '/': return '/';
  case 'b': return '\b';
  case 'f': return '\f';
  case 'n': return '\n';
  case 'r': return '\r';
  case 't': return '\t';
  default: return 0;
  }
}

// A decoder for the answer the service actually sends: null, or an array
// of strings and nulls, with the single-byte escapes. It says nothing about
// anything else (\u escapes, other values, any kind of error): for those it
// gives up, and the JSON reader decodes the text again, so that every
// outcome, error texts included, stays the reader's. What it does accept, the
// reader accepts too, with the same result.
class PlainKeyList {
public:
  PlainKeyList(std::string_view text, const Deadline* deadline)
      : text_(text), poll_(deadline) {}

  // Declines, too, once the deadline has passed: deadlinePassed() tells.
  bool deadlinePassed() const { return poll_.passed(); }

  // The list held in `keys`, whose buffer is the text given: keys without
  // escapes as views into it, the others as copies. False when it declines;
  // `keys` then holds some of them.
  bool decode(KeyList& keys) {
    skipSpace();
    if (literal("null"))
      return atEnd();
    if (!consume('['))
      return false;
    skipSpace();
    if (!consume(']')) {
      for (;;) {
        if (literal("null"))
          keys.addView({});
        else if (!string(keys))
          return false;
        if (poll_.step())
          return false;
        skipSpace();
        if (consume(']'))
          break;
        if (!consume(','))
          return false;
        skipSpace();
      }
    }
    return atEnd();
  }

private:
  void skipSpace() {
    while (pos_ < text_.size() && isJsonSpace(text_[pos_]))
      ++pos_;
  }
  bool atEnd() {
    skipSpace();
    return pos_ == text_.size();
  }
  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word)
      return false;
    pos_ += word.size();
    return true;
  }

  // A string at pos_, appended to `keys`.
  bool string(KeyList& keys) {
    if (!consume('"'))
      return false;
    const char* begin = text_.data() + pos_;
    const std::size_t left = text_.size() - pos_;
    const auto* quote = static_cast<const char*>(std::memchr(begin, '"', left));
    if (quote == nullptr)
      return false;
    const auto length = static_cast<std::size_t>(quote - begin);
    if (allPlain(std::string_view(begin, length))) {
      keys.addView(text_.substr(pos_, length));
      pos_ += length + 1;
      return true;
    }
    std::string unescaped;
    if (!escapedString(unescaped, length))
      return false;
    keys.addCopy(std::move(unescaped));
    return true;
  }

  // The slow way through a string that holds escapes or non-ASCII text;
  // `hint` is the distance to the first quote, escaped or not.
  bool escapedString(std::string& out, std::size_t hint) {
    out.reserve(hint);
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        const char byte =
            pos_ + 1 < text_.size() ? simpleEscape(text_[pos_ + 1]) : 0;
        if (byte == 0)
          return false;
        out += byte;
        pos_ += 2;
      } else if (static_cast<signed char>(c) >= 0x20) {
        out += c;
        ++pos_;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        const std::size_t n = utf8SequenceLength(text_.substr(pos_));
        if (n == 0)
          return false;
        out.append(text_.substr(pos_, n));
        pos_ += n;
      } else {
        return false; // a control character
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  DeadlinePoll poll_;
};

// The keys of `text` as the JSON reader decodes them, every outcome and
// error text the reader's; bounded in time by `deadline` when given.
Result<KeyList> decodeWithReader(std::string_view text,
                                 const Deadline* deadline) {
  KeyListSax sax;
  DeadlinePoll poll(deadline);
  try {
    json::sax_parse(BytesUntilDeadline(text.data(), &poll),
                    BytesUntilDeadline(text.data() + text.size(), &poll),
                    &sax, json::input_format_t::json, /*strict=*/false);
  } catch (const DeadlinePassed&) {
    return fail(Deadline::kExceededText);
  }
  if (sax.errorPosition) {
    // The reader counts the end of input as one more byte read: an error
    // found there means the value was cut off.
    if (*sax.errorPosition > text.size())
      return fail("unexpected end of JSON input");
    // The excerpt can be the whole rest of a hostile answer: a key that
    // never ends runs to the byte the reader stumbles on.
    return fail(jsonReaderMessage(sax.errorText, sax.lastRead, LastRead::Cut));
  }
  if (sax.typeError)
    return fail(*sax.typeError);
  KeyList keys;
  keys.reserve(sax.keys.size());
  for (std::string& key : sax.keys)
    keys.addCopy(std::move(key));
  return keys;
}

} // namespace

void KeysDecoder::reserve(std::size_t bytes) {
  // A declared length is only a hint; a hostile one must not cost memory.
  buffer_.reserve(hugePageCapacity(std::min(bytes, limits_.maxBytes)));
  adviseHugePages(buffer_.data(), buffer_.capacity());
}

bool KeysDecoder::feed(std::string_view chunk) {
  if (state_ == State::Done || pastLimit())
    return true;
  // Only what fits under the limit is scanned, and one byte more: the byte
  // that ends a number at the top level is not part of it.
  const std::size_t room = limits_.maxBytes - buffer_.size();
  const std::string_view seen =
      chunk.size() > room ? chunk.substr(0, room + 1) : chunk;
  std::size_t used = seen.size();
  scan(seen, used);
  // Whether the value ended within the limits depends only on where it
  // ends in the body, never on how the body was cut up.
  if (state_ != State::TooMany &&
      (used > room || (state_ != State::Done && seen.size() > room)))
    state_ = State::TooLarge;
  if (pastLimit()) {
    std::string().swap(buffer_);
    return true;
  }
  if (buffer_.size() + used > buffer_.capacity()) {
    // Without a declared length the buffer grows as the body comes in.
    buffer_.reserve(std::min(
        std::max(buffer_.capacity() * 2, buffer_.size() + used),
        limits_.maxBytes));
    adviseHugePages(buffer_.data(), buffer_.capacity());
  }
  buffer_.append(seen.substr(0, used));
  return state_ == State::Done;
}

// Follows the structure just far enough to see where the first value ends:
// strings (with escapes) and the nesting depth of brackets and braces.
// Whether the value is valid is the reader's business in finish().
void KeysDecoder::scan(std::string_view chunk, std::size_t& used) {
  const std::size_t n = chunk.size();
  // The first quote at or after the place last searched from (npos: none in
  // the rest of the chunk), searched for again only once passed: a string
  // full of escapes costs one pass over the chunk, not one per escape.
  std::size_t quoteAt = 0;
  bool quoteKnown = false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = chunk[i];
    if (inString_) {
      // Skip plain string content in one go; keys are long. Two searches
      // for one byte each are much faster than one for either of two bytes,
      // and a backslash is rare.
      if (!escaped_) {
        const char* rest = chunk.data() + i;
        if (!quoteKnown || (quoteAt != std::string_view::npos && quoteAt < i)) {
          const auto* quote =
              static_cast<const char*>(std::memchr(rest, '"', n - i));
          quoteAt = quote == nullptr
                        ? std::string_view::npos
                        : static_cast<std::size_t>(quote - chunk.data());
          quoteKnown = true;
        }
        const std::size_t stop = quoteAt == std::string_view::npos ? n : quoteAt;
        const auto* backslash =
            static_cast<const char*>(std::memchr(rest, '\\', stop - i));
        if (backslash != nullptr) {
          i = static_cast<std::size_t>(backslash - chunk.data());
          escaped_ = true;
          continue;
        }
        if (quoteAt == std::string_view::npos)
          return;
        i = stop;
        inString_ = false;
        if (state_ == State::String) {
          state_ = State::Done;
          used = i + 1;
          return;
        }
        continue;
      }
      escaped_ = false;
      continue;
    }
    switch (state_) {
    case State::Blank:
      if (isJsonSpace(c))
        break;
      if (c == '[' || c == '{') {
        state_ = State::Container;
        depth_ = 1;
      } else if (c == '"') {
        state_ = State::String;
        inString_ = true;
      } else if (isScalarByte(c)) {
        state_ = State::Scalar;
      } else {
        // Cannot start a value: the reader will say so.
        state_ = State::Done;
        used = i + 1;
        return;
      }
      break;
    case State::Container:
      if (c == '"') {
        inString_ = true;
      } else if (c == '[' || c == '{') {
        ++depth_;
      } else if (c == ']' || c == '}') {
        if (--depth_ == 0) {
          state_ = State::Done;
          used = i + 1;
          return;
        }
      } else if (c == ',' && depth_ == 1 &&
                 ++separators_ >= limits_.maxKeys) {
        // An element more than the limit follows.
        state_ = State::TooMany;
        return;
      }
      break;
    case State::Scalar:
      if (isScalarByte(c))
        break;
      state_ = State::Done;
      // A delimiter ends the number or literal and is not part of it; any
      // other byte is handed to the reader to report.
      used = isJsonSpace(c) || isStructural(c) ? i : i + 1;
      return;
    case State::String:
    case State::Done:
    case State::TooLarge:
    case State::TooMany:
      return;
    }
  }
}

std::optional<Error> KeysDecoder::limitError() const {
  if (state_ == State::TooMany)
    return Error("answer holds more than " + std::to_string(limits_.maxKeys) +
                 " keys");
  if (state_ != State::TooLarge)
    return std::nullopt;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t bytes = limits_.maxBytes;
  if (bytes >= kMiB && bytes % kMiB == 0)
    return Error("answer larger than " + std::to_string(bytes / kMiB) +
                 " MiB");
  return Error("answer larger than " + std::to_string(bytes) + " bytes");
}

Result<KeyList> KeysDecoder::finish(std::optional<Deadline> deadline) {
  if (auto error = limitError())
    return fail(std::move(*error));
  const Deadline* until = deadline ? &*deadline : nullptr;
  if (until != nullptr && until->remaining().count() <= 0)
    return fail(Deadline::kExceededText);
  if (state_ == State::Blank)
    return fail("end of input: no JSON value");
  // The keys stay where they arrived: the list takes the buffer, and most
  // keys become views into it.
  KeyList keys = KeyList::over(std::move(buffer_));
  buffer_.clear();
  // The commas counted while the body came in tell how many keys there
  // are; reserving only takes address space until the views are written.
  keys.reserve(separators_ + 1);
  PlainKeyList plain(keys.buffer(), until);
  if (plain.decode(keys))
    return keys;
  if (plain.deadlinePassed())
    return fail(Deadline::kExceededText);
  return decodeWithReader(keys.buffer(), until);
}

} // namespace haldrin
