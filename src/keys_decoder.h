// Incremental decoding of the key service's keys answer: one JSON value, an
// array of strings (or null), read from a body that arrives in chunks and
// may go on, or stay open, after the value. What a hostile answer can cost
// is bounded: the body is held only up to a number of bytes, the value may
// hold only so many elements, and decoding stops at the run deadline.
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
  // The value may hold at most this many elements; at least 1.
  std::size_t maxKeys = 1'000'000;
};

class KeysDecoder {
public:
  static constexpr std::size_t kMaxAnswerBytes = AnswerLimits{}.maxBytes;
  static constexpr std::size_t kMaxAnswerKeys = AnswerLimits{}.maxKeys;

  // A decoder with the limits of a keys answer; other limits are for tests.
  explicit KeysDecoder(AnswerLimits limits = {}) : limits_(limits) {}

  // Space for a body of about this many bytes is taken up front, never more
  // than the limit (rounded up to whole huge pages: hugePageCapacity).
  void reserve(std::size_t bytes);

  // Takes the next chunk of the body. Returns true once the first JSON value
  // is complete: then nothing more needs to be read, and bytes after the
  // value (in this chunk or later ones) are never looked at. A top-level
  // number or literal is complete only at the byte after it or at the end
  // of the body. Returns true as well once the body has run past a limit
  // (past maxBytes, or to the comma before element maxKeys + 1) without
  // completing the value: finish() then fails, and nothing past the limit
  // is ever held. The outcome does not depend on how the body is cut into
  // chunks.
  bool feed(std::string_view chunk);

  // True once the first JSON value is complete within the limits.
  bool complete() const { return state_ == State::Done; }

  // Decodes the value, at the end of the body or once complete. Null gives
  // an empty list and a null element an empty string. Errors, by kind, the
  // first that applies:
  // - for a body past a limit, whatever it holds, "answer larger than
  //   64 MiB" (the limit in MiB when it is a whole number of them, else
  //   "answer larger than <n> bytes") or "answer holds more than 1000000
  //   keys";
  // - Deadline::kExceededText once `deadline` has passed, before or while
  //   the value is decoded (without a deadline, decoding is not bounded in
  //   time);
  // - "end of input: no JSON value" for a blank body, "unexpected end of
  //   JSON input" for a value cut off, the reader's "parse error ... syntax
  //   error ..." text for invalid JSON (its excerpt of the body, "; last
  //   read: '...'", cut by excerpt in text.h: a key that never ends would
  //   make it the rest of the body), and "type mismatch: ..." for anything
  //   but an array of strings and nulls. A syntax error or cut-off anywhere
  //   in the value wins over a type mismatch before it.
  //
  // The keys come as views into the body, which the list takes over (keys
  // with escapes as copies beside it): call finish once; the decoder holds
  // nothing afterwards.
  Result<KeyList> finish(std::optional<Deadline> deadline = std::nullopt);

private:
  enum class State {
    Blank, Container, String, Scalar, Done, TooLarge, TooMany
  };

  void scan(std::string_view chunk, std::size_t& used);
  bool pastLimit() const {
    return state_ == State::TooLarge || state_ == State::TooMany;
  }
  // The error of a body past a limit; nullopt for one within them.
  std::optional<Error> limitError() const;

  AnswerLimits limits_;
  State state_ = State::Blank;
  std::string buffer_;
  int depth_ = 0;
  // Commas between the elements of the top-level value so far.
  std::size_t separators_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

} // namespace haldrin
