// The keys decoder on arbitrary bodies, fed in arbitrary chunks: how the
// body is cut up must never change the outcome, under the size limit too;
// the decoder must read what the JSON library reads from the body's first
// value (the same keys, and an error exactly where the library reads no list
// of keys); limits as large as the body change nothing, and smaller ones only
// ever turn the outcome into their own errors; and nothing crashes.
//
// Input: chunk sizes (one byte each) up to the first NUL, then the body.
// An input without NUL is all body, fed one byte at a time.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "keys_decoder.h"
#include "keys_reference.h"

using namespace haldrin;
using namespace haldrin::fuzz;

namespace {

using Outcome = Result<KeyList>;

// Feeds chunks as a transfer would: stops as soon as the decoder says the
// value is complete.
Outcome decodeInChunks(std::string_view body, std::string_view sizes,
                       AnswerLimits limits = {}) {
  KeysDecoder decoder(limits);
  std::size_t turn = 0;
  while (!body.empty()) {
    const std::size_t n =
        sizes.empty() ? 1
                      : static_cast<unsigned char>(sizes[turn++ % sizes.size()]);
    const std::string_view chunk = body.substr(0, n);
    body.remove_prefix(chunk.size());
    if (decoder.feed(chunk))
      break;
  }
  return decoder.finish();
}

Outcome decodeWhole(std::string_view body, AnswerLimits limits = {}) {
  KeysDecoder decoder(limits);
  decoder.reserve(body.size());
  decoder.feed(body);
  return decoder.finish();
}

std::string describe(const Outcome& o) {
  if (!o)
    return "error: " + o.error().text();
  std::string out = "keys:";
  for (const std::string_view k : *o)
    out += " [" + std::string(k) + "]";
  return out;
}

std::string describe(const std::optional<std::vector<std::string>>& keys) {
  if (!keys)
    return "no list";
  std::string out = "keys:";
  for (const std::string& k : *keys)
    out += " [" + k + "]";
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input = asText(data, size);
  std::string_view sizes;
  std::string_view body = input;
  if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    sizes = input.substr(0, nul);
    body = input.substr(nul + 1);
  }
  const Outcome whole = decodeWhole(body);
  const auto reference = referenceKeys(body);
  check(reference ? whole && *whole == *reference : !whole,
        "the decoder and the JSON library disagree",
        describe(whole) + "\n" + describe(reference));
  const Outcome chunked = decodeInChunks(body, sizes);
  check(describe(whole) == describe(chunked),
        "chunking changed the outcome",
        describe(whole) + "\n" + describe(chunked));
  if (!whole) {
    check(!whole.error().text().empty(), "empty error text");
    // The messages are the decoder's own and simdjson's fixed texts.
    check(whole.error().text().size() <= 512,
          "error text longer than 512 bytes", whole.error().text());
  }

  // A body never goes past limits of its own size.
  const AnswerLimits roomy{.maxBytes = body.size(),
                           .maxKeys = body.size() + 1};
  check(describe(decodeInChunks(body, sizes, roomy)) == describe(whole),
        "limits as large as the body changed the outcome", describe(whole));
  // Tighter ones: the same outcome however the body is cut up, and either
  // the outcome without limits or the error of one of them.
  const AnswerLimits tight{.maxBytes = body.size() / 2,
                           .maxKeys = 1 + body.size() % 8};
  const Outcome limited = decodeWhole(body, tight);
  const Outcome limitedChunks = decodeInChunks(body, sizes, tight);
  check(describe(limited) == describe(limitedChunks),
        "chunking changed the outcome under limits",
        describe(limited) + "\n" + describe(limitedChunks));
  const std::string tooLarge =
      "error: answer larger than " + std::to_string(tight.maxBytes) + " bytes";
  const std::string tooMany =
      "error: answer holds more than " + std::to_string(tight.maxKeys) +
      " keys";
  const std::string tooManyTokens =
      "error: answer holds more than " + std::to_string(4 * tight.maxKeys) +
      " JSON tokens, more than a list of " + std::to_string(tight.maxKeys) +
      " keys has";
  check(describe(limited) == describe(whole) ||
            describe(limited) == tooLarge || describe(limited) == tooMany ||
            describe(limited) == tooManyTokens,
        "limits changed the outcome other than by refusing the body",
        describe(whole) + "\n" + describe(limited));
  return 0;
}
