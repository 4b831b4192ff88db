#include "keys_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <simdjson.h>

#include "file_io.h"
#include "key_list.h"

namespace haldrin {
namespace {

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

// simdjson reads up to this many bytes past the end of what it decodes.
constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

// What a value is, for a type mismatch.
const char* kindOf(simdjson::dom::element_type type) {
  using Type = simdjson::dom::element_type;
  switch (type) {
  case Type::ARRAY: return "an array";
  case Type::OBJECT: return "an object";
  case Type::STRING: return "a string";
  case Type::BOOL: return "a boolean";
  case Type::NULL_VALUE: return "null";
  case Type::INT64:
  case Type::UINT64:
  case Type::DOUBLE: return "a number";
  }
  return "a value";
}

// The error of a value simdjson did not decode; `cutOff` when the body
// ended inside it. simdjson says "improper structure" or "unclosed string"
// for a value cut off, and reports first what it met first otherwise. Its
// messages are fixed texts that hold nothing of the body.
Error decodeError(simdjson::error_code code, bool cutOff) {
  if (cutOff && (code == simdjson::TAPE_ERROR ||
                 code == simdjson::UNCLOSED_STRING))
    return Error("unexpected end of JSON input");
  if (code == simdjson::MEMALLOC)
    return Error("not enough memory to decode the answer");
  return Error(std::string("syntax error: ") + simdjson::error_message(code));
}

} // namespace

void KeysDecoder::reserve(std::size_t bytes) {
  // A declared length is only a hint; a hostile one must not cost memory.
  buffer_.reserve(std::min(bytes, limits_.maxBytes) + kPadding);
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
  if (state_ != State::TooMany && state_ != State::TooManyTokens &&
      (used > room || (state_ != State::Done && seen.size() > room)))
    state_ = State::TooLarge;
  if (pastLimit()) {
    std::string().swap(buffer_);
    return true;
  }
  if (buffer_.size() + used + kPadding > buffer_.capacity()) {
    // Without a declared length the buffer grows as the body comes in.
    buffer_.reserve(std::min(std::max(buffer_.capacity() * 2,
                                      buffer_.size() + used),
                             limits_.maxBytes) +
                    kPadding);
    adviseHugePages(buffer_.data(), buffer_.capacity());
  }
  buffer_.append(seen.substr(0, used));
  return state_ == State::Done;
}

// Follows the structure just far enough to see where the first value ends:
// strings (with escapes) and the nesting depth of brackets and braces, and
// counts the elements and tokens that decoding it would take. Whether the
// value is valid is simdjson's business in finish().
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
        tokens_ = 1;
      } else if (c == '"') {
        state_ = State::String;
        inString_ = true;
      } else if (isScalarByte(c)) {
        state_ = State::Scalar;
        nullBytes_ = c == 'n' ? 1 : -1;
      } else {
        // Cannot start a value: simdjson will say so.
        state_ = State::Done;
        used = i + 1;
        return;
      }
      break;
    case State::Container:
      if (isJsonSpace(c)) {
        inRun_ = false;
        break;
      }
      // A token starts at each structural byte and at the first byte of
      // each run of others; simdjson takes memory for each.
      if (isStructural(c) || !inRun_) {
        if (++tokens_ > 4 * limits_.maxKeys) {
          state_ = State::TooManyTokens;
          return;
        }
      }
      inRun_ = !isStructural(c);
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
      // null is a whole value, whatever follows it.
      if (nullBytes_ == 4) {
        state_ = State::Done;
        used = i;
        return;
      }
      if (nullBytes_ > 0)
        nullBytes_ = c == "null"[nullBytes_] ? nullBytes_ + 1 : -1;
      if (isScalarByte(c))
        break;
      // The byte that ends the number or literal is not part of it: what
      // follows the value is never read.
      state_ = State::Done;
      used = i;
      return;
    case State::String:
    case State::Done:
    case State::TooLarge:
    case State::TooMany:
    case State::TooManyTokens:
      return;
    }
  }
}

std::optional<Error> KeysDecoder::limitError() const {
  if (state_ == State::TooMany)
    return Error("answer holds more than " + std::to_string(limits_.maxKeys) +
                 " keys");
  if (state_ == State::TooManyTokens)
    return Error("answer holds more than " +
                 std::to_string(4 * limits_.maxKeys) +
                 " JSON tokens, more than a list of " +
                 std::to_string(limits_.maxKeys) + " keys has");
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
  const auto passed = [&] {
    return deadline && deadline->remaining().count() <= 0;
  };
  if (passed())
    return fail(Deadline::kExceededText);
  if (state_ == State::Blank)
    return fail("end of input: no JSON value");
  // The body ended inside the value unless it was complete, or a top-level
  // number or literal that the end of the body ends.
  const bool cutOff = state_ == State::Container || state_ == State::String;
  // Decoded where it arrived: the room kept for simdjson's padding is
  // filled, so that what it reads there is defined.
  const std::size_t length = buffer_.size();
  buffer_.resize(length + kPadding, '\0');
  // The list keeps the document, which holds the decoded strings; the
  // parser's own buffers go once it is done. The strings fill about as
  // much as the answer: advised beforehand, they take a page fault per
  // 2 MiB, half the decoding time of a large answer.
  auto document = std::make_shared<simdjson::dom::document>();
  simdjson::error_code code = document->allocate(
      std::max(length, simdjson::dom::MINIMAL_DOCUMENT_CAPACITY));
  simdjson::dom::element root;
  if (code == simdjson::SUCCESS) {
    adviseHugePages(document->string_buf.get(), length);
    simdjson::dom::parser parser;
    code = parser
               .parse_into_document(*document, buffer_.data(), length,
                                    /*realloc_if_needed=*/false)
               .get(root);
  }
  std::string().swap(buffer_);
  // The limits bound the decoding (about a millisecond per megabyte), so
  // its time is checked once it is done.
  if (passed())
    return fail(Deadline::kExceededText);
  if (code != simdjson::SUCCESS)
    return fail(decodeError(code, cutOff));
  if (root.is_null())
    return KeyList();
  simdjson::dom::array array;
  if (root.get_array().get(array) != simdjson::SUCCESS)
    return fail(std::string("type mismatch: want an array of strings, got ") +
                kindOf(root.type()));
  KeyList keys = KeyList::keeping(std::move(document));
  keys.reserve(separators_ + 1);
  std::size_t index = 0;
  for (simdjson::dom::element element : array) {
    std::string_view key;
    if (element.get_string().get(key) == simdjson::SUCCESS)
      keys.addView(key);
    else if (element.is_null())
      keys.addView({});
    else
      return fail("type mismatch: want a string at index " +
                  std::to_string(index) + ", got " + kindOf(element.type()));
    ++index;
  }
  return keys;
}

} // namespace haldrin
