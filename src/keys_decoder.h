// Decoding of the key service's keys answer: one JSON value, an array of
// strings (or null), framed as the body arrives in chunks (which may go on,
// or stay open, after the value) and then decoded by simdjson. What a
// hostile answer can cost is bounded: the body is held only up to a number
// of bytes, the value may hold only so many elements and tokens, and the
// run deadline is checked before and after the decoding, which those limits
// bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "deadline.h"
#include "error.h"
#include "key_list.h"

namespace haldrin {

// How much of a keys answer is read. A gzip answer of a megabyte can unpack
// to a gibibyte, and 64 MiB of one-letter keys would make 16 million
// strings: a gigabyte of memory and seconds of work. A real answer of 64 MiB
// holds some 90,000 RSA keys of 4096 bits, or 800,000 of the shortest
// ed25519 keys.
struct AnswerLimits {
  // The first JSON value must end within this many bytes of the body (the
  // byte after a top-level number or literal may lie beyond them).
  std::size_t maxBytes = std::size_t{64} << 20;
  // The value may hold at most this many elements, and at most four times
  // as many tokens (brackets, braces, commas, colons, strings and other
  // values, at any depth; a list of keys has about two per key), which
  // bounds what decoding it takes beside the body; at least 1.
  std::size_t maxKeys = 1'000'000;
};

class KeysDecoder {
public:
  static constexpr std::size_t kMaxAnswerBytes = AnswerLimits{}.maxBytes;
  static constexpr std::size_t kMaxAnswerKeys = AnswerLimits{}.maxKeys;

  // A decoder with the limits of a keys answer; other limits are for tests.
  explicit KeysDecoder(AnswerLimits limits = {}) : limits_(limits) {}

  // Space for a body of about this many bytes is taken up front, never more
  // than the limit.
  void reserve(std::size_t bytes);

  // Takes the next chunk of the body. Returns true once the first JSON value
  // is complete: then nothing more needs to be read, and bytes after the
  // value (in this chunk or later ones) are never looked at. A top-level
  // number or literal is complete only at the byte after it or at the end
  // of the body; null, whatever that byte is. Returns true as well once the body has run past a limit
  // (past maxBytes, to the comma before element maxKeys + 1 at the top
  // level, or past 4 * maxKeys tokens) without completing the value:
  // finish() then fails, and nothing past the limit is ever held. The
  // outcome does not depend on how the body is cut into chunks.
  bool feed(std::string_view chunk);

  // True once the first JSON value is complete within the limits.
  bool complete() const { return state_ == State::Done; }

  // Decodes the value, at the end of the body or once complete. Null gives
  // an empty list and a null element an empty string. Errors, by kind, the
  // first that applies:
  // - for a body past a limit, whatever it holds, "answer larger than
  //   64 MiB" (the limit in MiB when it is a whole number of them, else
  //   "answer larger than <n> bytes"), "answer holds more than 1000000
  //   keys", or "answer holds more than 4000000 JSON tokens, more than a
  //   list of 1000000 keys has";
  // - Deadline::kExceededText once `deadline` has passed, before or after
  //   the value is decoded (without a deadline, none is checked);
  // - "end of input: no JSON value" for a blank body; "unexpected end of
  //   JSON input" for a value the body cut off (unless simdjson finds a
  //   fault in it that is not the end: bytes that are not UTF-8, a bad
  //   escape or number); "syntax error: <simdjson's message>" for invalid
  //   JSON, and for the values it refuses (a number past 2^64 or 1e308,
  //   nesting deeper than 1024); and "type mismatch: ..." for anything but
  //   an array of strings and nulls. The messages hold no byte of the body.
  //   A syntax error or cut-off anywhere in the value wins over a type
  //   mismatch before it.
  //
  // The keys come as views into the decoded strings, which the list keeps:
  // call finish once; the decoder holds nothing afterwards.
  Result<KeyList> finish(std::optional<Deadline> deadline = std::nullopt);

private:
  enum class State {
    Blank, Container, String, Scalar, Done, TooLarge, TooMany, TooManyTokens
  };

  void scan(std::string_view chunk, std::size_t& used);
  bool pastLimit() const {
    return state_ == State::TooLarge || state_ == State::TooMany ||
           state_ == State::TooManyTokens;
  }
  // The error of a body past a limit; nullopt for one within them.
  std::optional<Error> limitError() const;

  AnswerLimits limits_;
  State state_ = State::Blank;
  std::string buffer_;
  int depth_ = 0;
  // Commas between the elements of the top-level value so far.
  std::size_t separators_ = 0;
  // Tokens inside the top-level value so far, as simdjson indexes them: the
  // structure, each string, each run of other bytes.
  std::size_t tokens_ = 0;
  // Whether the last byte outside a string was part of such a run.
  bool inRun_ = false;
  // How many bytes of "null" a top-level literal has matched so far; -1
  // once it is something else.
  int nullBytes_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

} // namespace haldrin
