#include "api_client.h"

#include <algorithm>

#include "http_client.h"
#include "keys_decoder.h"
#include "line_list.h"
#include "text.h"
#include "url.h"

namespace haldrin {
namespace {

constexpr std::size_t kMaxErrorBody = 65536;

// Collects the first kMaxErrorBody bytes of an unsuccessful answer.
BodySink errorBodySink(std::string& body) {
  return [&body](std::string_view chunk) {
    body.append(chunk.substr(0, kMaxErrorBody - body.size()));
    return body.size() >= kMaxErrorBody ? BodyStep::Done : BodyStep::More;
  };
}

// "api request failed: <status text>: <message>", the message being the
// trimmed body or, when that is blank, the status text again. A body that
// could not be read to its end is used as far as it came.
Error apiError(const HttpResponse& response, const std::string& body) {
  std::string_view message = trimSpace(body);
  if (message.empty())
    message = response.statusText;
  return Error("api request failed: " + response.statusText + ": " +
               std::string(message));
}

std::string registerBody(std::string_view userKey, std::string_view serverKey,
                         std::string_view name) {
  return "{\"userKey\":" + jsonQuote(userKey) +
         ",\"serverKey\":" + jsonQuote(serverKey) +
         ",\"name\":" + jsonQuote(name) + "}";
}

bool hasLineBreak(std::string_view key) {
  // Two single-byte searches: find_first_of would test every byte against
  // the set, which shows with tens of thousands of keys.
  return key.find('\n') != std::string_view::npos ||
         key.find('\r') != std::string_view::npos;
}

} // namespace

std::string userAgent() { return "haldrin-client/" HALDRIN_VERSION; }

Status registerServer(const Deadline& deadline, std::string_view base,
                      std::string_view userKey, std::string_view serverKey,
                      std::string_view name) {
  HttpRequest request;
  request.method = Method::Post;
  TRY_ASSIGN(request.url, joinURL(base, "/api/Sync/servers"));
  request.body = registerBody(userKey, serverKey, name);
  request.contentType = "application/json";
  request.userAgent = userAgent();

  // A 200 is success as it stands: its body is never read.
  std::string errorBody;
  TRY_ASSIGN(const HttpExchange exchange,
             sendRequest(deadline, request,
                         [&errorBody](const HttpResponse& response) {
                           return response.status == 200
                                      ? BodySink{}
                                      : errorBodySink(errorBody);
                         }));
  if (exchange.response.status != 200)
    return fail(apiError(exchange.response, errorBody));
  return {};
}

namespace {

// The keys call; `status` is set as soon as an answer's head is in, and
// `report`, when given, as far as the request gets.
Result<KeyList> fetchKeysInto(const Deadline& deadline,
                              std::string_view base, std::string_view userKey,
                              std::string_view serverKey, int& status,
                              FetchReport* report) {
  HttpRequest request;
  TRY_ASSIGN(request.url, joinURL(base, "/api/Sync/keys"));
  request.url += '?';
  request.url += encodeKeysQuery(userKey, serverKey);
  request.userAgent = userAgent();
  std::chrono::steady_clock::time_point started;
  if (report) {
    started = std::chrono::steady_clock::now();
    report->url = shownURL(request.url);
  }

  KeysDecoder decoder;
  std::string errorBody;
  auto chooseSink = [&](const HttpResponse& response) -> BodySink {
    if (response.status != 200)
      return errorBodySink(errorBody);
    if (response.contentLength > 0)
      decoder.reserve(static_cast<std::size_t>(response.contentLength));
    if (report)
      return [&decoder, report](std::string_view chunk) {
        report->bytes += chunk.size();
        return decoder.feed(chunk) ? BodyStep::Done : BodyStep::More;
      };
    return [&decoder](std::string_view chunk) {
      return decoder.feed(chunk) ? BodyStep::Done : BodyStep::More;
    };
  };
  TRY_ASSIGN(const HttpExchange exchange,
             sendRequest(deadline, request, chooseSink));
  status = exchange.response.status;
  if (report) {
    report->status = exchange.response.status;
    report->statusText = exchange.response.statusText;
    if (exchange.response.status != 200)
      report->bytes = errorBody.size();
  }
  if (exchange.response.status != 200)
    return fail(apiError(exchange.response, errorBody));
  if (exchange.bodyError)
    return fail(Error::wrap("decode response: ", *exchange.bodyError));

  // Decoding tens of megabytes takes time of its own, on the run's clock.
  auto keys = decoder.finish(deadline);
  if (report)
    report->elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
  if (!keys)
    return fail(Error::wrap("decode response: ", std::move(keys.error())));
  // The whole list is checked before any of it is used.
  const auto blank = [](std::string_view key) {
    return trimSpace(key).empty();
  };
  if (std::ranges::any_of(*keys, blank))
    return fail("server returned an empty SSH key");
  // A key with a line break inside would become two lines of
  // authorized_keys, and be appended again on every sync.
  const auto broken = [](std::string_view key) {
    return hasLineBreak(trimSpace(key));
  };
  if (std::ranges::any_of(*keys, broken))
    return fail("server returned an SSH key with a line break");
  return uniqueKeys(std::move(*keys));
}

} // namespace

Result<KeyList> fetchKeys(const Deadline& deadline, std::string_view base,
                          std::string_view userKey, std::string_view serverKey,
                          FetchReport* report) {
  int status = 0;
  return fetchKeysInto(deadline, base, userKey, serverKey, status, report);
}

KeysFetch fetchKeysWithStatus(const Deadline& deadline, std::string_view base,
                              std::string_view userKey,
                              std::string_view serverKey) {
  int status = 0;
  auto keys =
      fetchKeysInto(deadline, base, userKey, serverKey, status, nullptr);
  return KeysFetch{.status = status, .keys = std::move(keys)};
}

} // namespace haldrin
