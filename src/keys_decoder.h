// Incremental decoding of the key service's keys answer: one JSON value, an
// array of strings (or null), read from a body that arrives in chunks and
// may go on, or stay open, after the value. A body is held in memory only
// up to a limit, 64 MiB unless told otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace haldrin {

class KeysDecoder {
public:
  // The most of a keys answer that is read: a gzip answer of a megabyte can
  // unpack to a gigabyte, while a real answer of 64 MiB would hold some
  // 90,000 RSA keys of 4096 bits.
  static constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

  // A decoder that refuses a body whose first JSON value does not end within
  // its first `maxBytes` bytes (the byte after a top-level number or literal
  // may lie beyond them). Other limits than the default are for tests.
  explicit KeysDecoder(std::size_t maxBytes = kMaxAnswerBytes)
      : maxBytes_(maxBytes) {}

  // Space for a body of about this many bytes is taken up front, never more
  // than the limit.
  void reserve(std::size_t bytes);

  // Takes the next chunk of the body. Returns true once the first JSON value
  // is complete: then nothing more needs to be read, and bytes after the
  // value (in this chunk or later ones) are never looked at. A top-level
  // number or literal is complete only at the byte after it or at the end
  // of the body. Returns true as well once the body has gone past the limit
  // without completing the value: finish() then fails, and nothing past the
  // limit is ever held. The outcome does not depend on how the body is cut
  // into chunks.
  bool feed(std::string_view chunk);

  // True once the first JSON value is complete within the limit.
  bool complete() const { return state_ == State::Done; }

  // Decodes the value, at the end of the body or once complete. Null gives
  // an empty list and a null element an empty string. Errors, by kind:
  // "answer larger than 64 MiB" (the limit in MiB when it is a whole number
  // of them, else "answer larger than <n> bytes") for a body past the
  // limit, whatever it holds; "end of input: no JSON value" for a blank
  // body, "unexpected end of JSON input" for a value cut off, the reader's
  // "parse error ... syntax error ..." text for invalid JSON (its excerpt of
  // the body, "; last read: '...'", cut by excerpt in text.h: a key that
  // never ends would make it the rest of the body), and "type mismatch:
  // ..." for anything but an array of strings and nulls. A syntax error or
  // cut-off anywhere in the value wins over a type mismatch before it.
  Result<std::vector<std::string>> finish();

  // finish() with every value decoded by the JSON reader, as finish()
  // decodes the values its own reader of plain key lists declines: the same
  // outcome, error texts included, only slower. For checking that reader
  // against the JSON library.
  Result<std::vector<std::string>> finishWithReaderOnly() const;

private:
  enum class State { Blank, Container, String, Scalar, Done, TooLarge };

  void scan(std::string_view chunk, std::size_t& used);
  Result<std::vector<std::string>> decodeWithReader() const;
  Error tooLarge() const;

  std::size_t maxBytes_;
  State state_ = State::Blank;
  std::string buffer_;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

} // namespace haldrin
