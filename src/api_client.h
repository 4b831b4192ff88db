// Client of the key service's two HTTP calls, over the transport of
// http_client.h; the URLs are built with url.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "deadline.h"
#include "error.h"
#include "key_list.h"

namespace haldrin {

// The program's User-Agent, "haldrin-client/<version>", sent with both
// calls.
std::string userAgent();

// POST <base>/api/Sync/servers with {"userKey":..,"serverKey":..,"name":..}
// as compact JSON. Succeeds on status 200 exactly, without reading the
// body; any other status gives "api request failed: <status text>: <body>".
// Transport errors: `Post "<url>": <cause>`; an expired run deadline makes
// the cause Deadline::kExceededText.
Status registerServer(const Deadline& deadline, std::string_view base,
                      std::string_view userKey, std::string_view serverKey,
                      std::string_view name);

// What a keys request did, for `sync --verbose`. Fields are set as far as
// the request got.
struct FetchReport {
  // The request URL as shownURL (url.h) shows it: the password and both
  // keys as "***". Empty when no URL could be built.
  std::string url;
  long status = 0;        // the final answer's status; 0: none came
  std::string statusText; // as HttpResponse::statusText (a server's text)
  std::size_t bytes = 0;  // body bytes received, unpacked
  std::chrono::milliseconds elapsed{0}; // from sending to the decoded keys
};

// GET <base>/api/Sync/keys?serverKey=..&userKey=.. and decodes the first JSON
// value of a 200 answer as an array of strings (null: empty list). Blank or
// null keys fail with "server returned an empty SSH key", keys with a line
// break inside with "server returned an SSH key with a line break"; decoding
// errors with "decode response: <cause>": the cause Deadline::kExceededText
// when the deadline runs out while the body is read or decoded, "answer
// larger than 64 MiB" when the body, unpacked, does not hold its value
// within KeysDecoder::kMaxAnswerBytes, "answer holds more than 1000000
// keys" past KeysDecoder::kMaxAnswerKeys (nothing past a limit is read),
// else the decoder's error (KeysDecoder::finish). Returns the keys
// trimmed and without repeats, in the service's order, as views into the
// answer as it came (KeyList). Transport errors:
// `Get "<url>": <cause>`, the password and the values of serverKey and
// userKey in the url shown as "***". When `report` is given, it is filled
// in as far as the request got, on failure too.
Result<KeyList> fetchKeys(const Deadline& deadline, std::string_view base,
                          std::string_view userKey, std::string_view serverKey,
                          FetchReport* report = nullptr);

// fetchKeys's result, with the HTTP status of the answer it got.
struct KeysFetch {
  int status = 0; // the status of the final answer; 0 when none came
  Result<KeyList> keys;
};

// fetchKeys, also saying which status the service answered with, so that
// a caller can tell a refusal (403) from other failures without reading
// the error's text. The keys and every error are exactly fetchKeys's.
KeysFetch fetchKeysWithStatus(const Deadline& deadline, std::string_view base,
                              std::string_view userKey,
                              std::string_view serverKey);

} // namespace haldrin
