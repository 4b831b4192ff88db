#include "keys_decoder.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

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

// Builds the key list from the reader's events. It keeps reading after a
// type mismatch so that a syntax error later in the value is still found.
class KeyListSax {
public:
  std::vector<std::string> keys;
  std::optional<std::string> typeError;
  std::optional<std::size_t> errorPosition;
  std::string errorText;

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
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) {
    errorPosition = position;
    errorText = error.what();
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

// The reader's message without its "[json.exception.parse_error.101] " tag.
std::string readerMessage(const std::string& what) {
  if (what.starts_with("[json.exception.")) {
    const std::size_t end = what.find("] ");
    if (end != std::string::npos)
      return what.substr(end + 2);
  }
  return what;
}

} // namespace

void KeysDecoder::reserve(std::size_t bytes) {
  // A declared length is only a hint; a hostile one must not cost memory.
  constexpr std::size_t kMaxReserve = std::size_t{64} << 20;
  buffer_.reserve(std::min(bytes, kMaxReserve));
}

bool KeysDecoder::feed(std::string_view chunk) {
  if (state_ == State::Done)
    return true;
  std::size_t used = chunk.size();
  scan(chunk, used);
  buffer_.append(chunk.substr(0, used));
  return state_ == State::Done;
}

// Follows the structure just far enough to see where the first value ends:
// strings (with escapes) and the nesting depth of brackets and braces.
// Whether the value is valid is the reader's business in finish().
void KeysDecoder::scan(std::string_view chunk, std::size_t& used) {
  const std::size_t n = chunk.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = chunk[i];
    if (inString_) {
      // Skip plain string content in one go; keys are long.
      if (!escaped_) {
        const std::size_t stop = chunk.find_first_of("\"\\", i);
        if (stop == std::string_view::npos)
          return;
        i = stop;
        if (chunk[i] == '\\') {
          escaped_ = true;
          continue;
        }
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
      return;
    }
  }
}

Result<std::vector<std::string>> KeysDecoder::finish() {
  if (state_ == State::Blank)
    return fail("end of input: no JSON value");
  KeyListSax sax;
  json::sax_parse(buffer_, &sax, json::input_format_t::json,
                  /*strict=*/false);
  if (sax.errorPosition) {
    // The reader counts the end of input as one more byte read: an error
    // found there means the value was cut off.
    if (*sax.errorPosition > buffer_.size())
      return fail("unexpected end of JSON input");
    return fail(readerMessage(sax.errorText));
  }
  if (sax.typeError)
    return fail(*sax.typeError);
  return std::move(sax.keys);
}

} // namespace haldrin
