// The HTTP transport of the key service client: one request and the
// redirects that follow it, over libcurl, with the behaviour the service
// relies on set explicitly rather than left to libcurl's defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "deadline.h"
#include "error.h"

namespace haldrin {

enum class Method { Get, Post };

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  // Sent with its length when the method is Post.
  std::string body;
  // The one Content-Type header of the request; empty sends none.
  std::string contentType;
  // The User-Agent header of the request and of every redirect after it;
  // empty sends none.
  std::string userAgent;
};

// The head of the final answer of an exchange.
struct HttpResponse {
  long status = 0;
  // "403 Forbidden": for HTTP/1.x the status line as sent after the protocol
  // word, cut by excerpt (text.h) as the server's own text; for HTTP/2 and
  // later the code and the standard reason phrase.
  std::string statusText;
  // Declared length of the (decoded) body; -1 when unknown.
  std::int64_t contentLength = -1;
};

// What a body sink wants after a chunk of the body.
enum class BodyStep { More, Done };

// Receives the final answer's body, unpacked, chunk by chunk. Returning
// Done ends the transfer at once: nothing more is read from the server.
// Once the deadline has passed, no further chunk is handed over (however
// much one read from the server unpacks to) and the transfer ends with
// bodyError Deadline::kExceededText.
using BodySink = std::function<BodyStep(std::string_view chunk)>;

// Chosen once the head of the final answer is in. An empty sink means the
// body is not wanted and the transfer ends right after the head.
using SinkChooser = std::function<BodySink(const HttpResponse&)>;

struct HttpExchange {
  HttpResponse response;
  // Why the body could not be read to its end, when its sink did not say
  // Done first: libcurl's error text, or Deadline::kExceededText. Unset when
  // the body ended normally, was not wanted, or its sink finished it.
  std::optional<Error> bodyError;
};

// Sends `request` and follows redirects: after 301, 302 or 303 the next
// request is a GET without body or Content-Type, after 307 or 308 it repeats
// method and body; other answers, and redirect codes without a Location,
// are final. At most 10 requests are sent; a tenth redirect answer fails
// with "stopped after 10 redirects". Every URL, the first and each
// redirect's, must pass checkRequestURL (url.h), whose error is then the
// cause, and is sent by the very reading of it that the check judged (its
// RequestURL, handed to libcurl whole): nothing reads the URL a second time
// on the way to the connection. One that libcurl cannot read fails, once
// the deadline and libcurl's set-up have been looked at, with the cause
// libcurl's own transfer gives it. A Location that does not resolve against
// the URL it came from (resolveReference) fails with the cause `failed to
// parse Location header "<location, by shownURL>": <resolveReference's
// error>`. A redirect from an https URL to an http one is never followed:
// it fails, naming the http URL, with the cause "refusing to follow a
// redirect from https to http". Proxies come from HTTPS_PROXY/https_proxy
// or HTTP_PROXY/http_proxy (upper case first), read for every request
// (every redirect included); the request goes around the proxy when
// NO_PROXY/no_proxy (upper case first) names its host and port by
// noProxyMatches (no_proxy.h), the host and port being those of the same
// reading (RequestURL::host and port). SSL_CERT_FILE and SSL_CERT_DIR
// add to the system's trust store. Every request gets what is left of
// `deadline` and none is sent once it has passed; the deadline bounds the
// name lookup too: a lookup still running when it passes is left behind,
// not waited for.
//
// Errors before the final head is in are `<Method> "<url>": <cause>` with
// the url shown by shownURL (url.h: redacted, and cut, since after a
// redirect it is the server's), the method word of the original request
// ("Get", "Post") and the cause Deadline::kExceededText when the deadline
// ran out; the cause stays reachable as the error's cause. A cause that is
// libcurl's own text is cut by excerpt (text.h) and shows the proxy's
// password as "***" (redactURLIn). An exception thrown by the sink chooser
// or a sink (std::bad_alloc for a body too big for memory) ends the
// exchange and is thrown again by sendRequest, once libcurl is out of the
// way.
Result<HttpExchange> sendRequest(const Deadline& deadline,
                                 const HttpRequest& request,
                                 const SinkChooser& chooseSink);

// The standard reason phrase of an HTTP status code; empty when unknown.
std::string_view reasonPhrase(long status);

} // namespace haldrin
