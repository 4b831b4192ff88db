#include "http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <utility>

#include "no_proxy.h"
#include "text.h"
#include "url.h"

namespace haldrin {
namespace {

constexpr int kMaxRequests = 10;
constexpr long kReceiveBuffer = 512L * 1024;

// CURLOPT_QUICK_EXIT came with libcurl 7.87.0; without it a request whose
// name lookup hangs outlives the deadline (see configure).
static_assert(LIBCURL_VERSION_NUM >= 0x075700,
              "libcurl 7.87.0 or later is needed for CURLOPT_QUICK_EXIT");

// curl_global_init is not thread-safe and costs a TLS library set-up, so it
// runs once, and only when a request is about to be made.
bool initCurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc == CURLE_OK;
}

// The one owner of an easy handle, of the header list it points to and of
// the buffer libcurl writes its error text into. libcurl keeps the buffer's
// address, so the handle never moves: it lives where it is made.
class CurlHandle {
public:
  CurlHandle() {
    if (!initCurlOnce())
      return;
    curl_ = curl_easy_init();
    if (curl_ != nullptr &&
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errorBuffer_) !=
            CURLE_OK)
      release();
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  ~CurlHandle() { release(); }

  // False when libcurl could not be set up or gave no handle.
  bool valid() const { return curl_ != nullptr; }
  CURL* get() const { return curl_; }

  // What libcurl wrote about the last failure of this handle; empty when
  // it wrote nothing.
  const char* errorText() const { return errorBuffer_; }

  // Adds a header line; the list is handed to the handle by applyHeaders.
  bool addHeader(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers_, line.c_str());
    if (grown == nullptr)
      return false;
    headers_ = grown;
    return true;
  }
  CURLcode applyHeaders() {
    return curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  }

private:
  void release() {
    // The handle refers to the list, so the handle goes first.
    if (curl_ != nullptr)
      curl_easy_cleanup(curl_);
    if (headers_ != nullptr)
      curl_slist_free_all(headers_);
    curl_ = nullptr;
    headers_ = nullptr;
  }

  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// The first non-empty variable of `names`; empty when none is set.
std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0')
      return value;
  }
  return {};
}

// Whether the system's trust store may be read from its hashed directory
// alone. libcurl's defaults name both the bundle file and the directory,
// and OpenSSL trusts the union. But it parses the whole bundle, some 140
// certificates, on every run, while from the directory it reads only the
// few that a handshake asks for by subject. Trusting the directory alone is
// as strict: the certificates and the checks are the same, and an
// authority found only in the bundle would be trusted less, never more.
// Only for OpenSSL, whose directory lookup this is, and only when the
// directory is there.
//
// This relies on a fact of the system's layout that nothing here checks:
// every certificate of libcurl's default bundle (CAINFO, on Debian
// /etc/ssl/certs/ca-certificates.crt) is also in its default directory
// (CAPATH, /etc/ssl/certs) under the name OpenSSL looks it up by,
// <subject hash>.N. Debian's update-ca-certificates writes both from one
// list; a system whose directory lacks a certificate of the bundle would
// lose that authority here. The test
// SystemTrustStore.HashedDirectoryHoldsEveryCertificateOfTheBundle checks
// the fact on the machine it runs on.
bool systemDirectoryHoldsTheBundle(CURL* curl) {
  static const bool openssl = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           std::string_view(info->ssl_version).starts_with("OpenSSL/");
  }();
  if (!openssl)
    return false;
  char* directory = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &directory) != CURLE_OK ||
      directory == nullptr || *directory == '\0')
    return false;
  struct stat st {};
  return ::stat(directory, &st) == 0 && S_ISDIR(st.st_mode);
}

// The head of the answer being received, filled in by the header callback.
struct Transfer {
  const SinkChooser* chooseSink = nullptr;
  const Deadline* deadline = nullptr;
  CURL* curl = nullptr;

  HttpResponse response;
  std::string location;
  bool haveLocation = false;
  bool headEnded = false;
  bool redirect = false;
  BodySink sink;
  // Set when this side ended the transfer on purpose (head or sink done),
  // so that libcurl's resulting write error is no error.
  bool stoppedByUs = false;
  bool sinkFinished = false;
  // Set when the body was cut off because the deadline had passed.
  bool deadlinePassed = false;
  // An exception thrown by a callback (out of memory in a sink, ...). It
  // must not unwind through libcurl, which is C: the callback stores it and
  // ends the transfer, and performHop throws it again once libcurl is out
  // of the way.
  std::exception_ptr failure;
  // The proxy of this request, whose password libcurl's messages may show.
  std::string proxy;
};

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// A status line "HTTP/1.1 403 Forbidden" starts a new answer (an interim 1xx
// one, the final one, or one more redirect).
void beginResponse(Transfer& t, std::string_view line) {
  t.response = HttpResponse{};
  t.location.clear();
  t.haveLocation = false;
  const std::size_t space = line.find(' ');
  const std::string_view protocol = line.substr(0, space);
  std::string_view rest =
      space == std::string_view::npos ? std::string_view{} : line.substr(space);
  while (!rest.empty() && rest.front() == ' ')
    rest.remove_prefix(1);
  long code = 0;
  for (std::size_t i = 0; i < rest.size() && i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9')
      break;
    code = code * 10 + (rest[i] - '0');
  }
  t.response.status = code;
  // libcurl writes a made-up "HTTP/2 200" line for HTTP/2 answers, which
  // carry no reason phrase of their own. A server's own line can be of any
  // length (libcurl takes up to 100 KB), and it may be shown twice.
  if (protocol.starts_with("HTTP/1.") || protocol == "HTTP/1") {
    t.response.statusText = excerpt(rest);
  } else {
    t.response.statusText = std::to_string(code);
    const std::string_view phrase = reasonPhrase(code);
    t.response.statusText += ' ';
    t.response.statusText += phrase;
  }
}

// Returns false to end the transfer at the end of the final head.
bool endOfHead(Transfer& t) {
  const long status = t.response.status;
  if (status >= 100 && status < 200 && status != 101)
    return true; // an interim answer; the real one follows
  t.headEnded = true;
  if (isFollowedRedirect(status) && t.haveLocation) {
    t.redirect = true;
    t.stoppedByUs = true;
    return false;
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
      CURLE_OK)
    t.response.contentLength = length;
  t.sink = (*t.chooseSink)(t.response);
  if (!t.sink) {
    t.stoppedByUs = true;
    return false;
  }
  return true;
}

size_t onHeaderLine(Transfer& t, char* data, size_t bytes) {
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    beginResponse(t, line);
  } else if (line.empty()) {
    if (!endOfHead(t))
      return 0;
  } else if (!t.haveLocation) {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        equalsIgnoreCaseAscii(line.substr(0, colon), "location")) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      if (!value.empty()) {
        t.location = std::string(value);
        t.haveLocation = true;
      }
    }
  }
  return bytes;
}

size_t onBodyChunk(Transfer& t, char* data, size_t bytes) {
  if (!t.sink || t.sinkFinished)
    return bytes == 0 ? 1 : 0;
  // libcurl looks at its timeout only between reads from the socket, but it
  // unpacks all that one read brought before it reads again: a gzip body
  // of half a megabyte can come out as half a gigabyte, handed over in
  // pieces of 16 KiB. So the deadline is checked here, for each piece.
  if (t.deadline->remaining().count() <= 0) {
    t.deadlinePassed = true;
    return bytes == 0 ? 1 : 0;
  }
  if (t.sink(std::string_view(data, bytes)) == BodyStep::Done) {
    t.sinkFinished = true;
    t.stoppedByUs = true;
    // Any count other than `bytes` makes libcurl stop reading.
    return bytes == 0 ? 1 : 0;
  }
  return bytes;
}

// The callbacks libcurl calls; see Transfer::failure for the exceptions.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  try {
    return onHeaderLine(t, data, bytes);
  } catch (...) {
    t.failure = std::current_exception();
    return bytes == 0 ? 1 : 0;
  }
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  try {
    return onBodyChunk(t, data, bytes);
  } catch (...) {
    t.failure = std::current_exception();
    return bytes == 0 ? 1 : 0;
  }
}

const char* methodWord(Method method) {
  return method == Method::Post ? "Post" : "Get";
}

// The url may be a server's (a redirect's Location): shown redacted and cut.
Error transportError(Method method, std::string_view url, Error cause) {
  return Error::wrap(std::string(methodWord(method)) + " \"" +
                         shownURL(url) + "\": ",
                     std::move(cause));
}

// The proxy for a request to `url`: the variable of its scheme, unless
// NO_PROXY/no_proxy names its host and port; empty for none.
std::string proxyFor(const RequestURL& url) {
  std::string proxy = url.scheme() == "https"
                          ? firstEnv({"HTTPS_PROXY", "https_proxy"})
                          : firstEnv({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty())
    return proxy;
  const std::string noProxy = firstEnv({"NO_PROXY", "no_proxy"});
  if (noProxy.empty())
    return proxy;
  // A URL that names port 0 goes nowhere, and one libcurl cannot read is
  // never sent: neither has a destination for the list to name.
  if (!url.host().empty() && url.port() != 0 &&
      noProxyMatches(noProxy, url.host(), url.port()))
    proxy.clear();
  return proxy;
}

struct Hop {
  Method method;
  std::string url;
  // libcurl's reading of `url`, or why the check refused it (reported when
  // the hop is to be sent).
  Result<RequestURL> checked;
  const std::string* body;
  const std::string* contentType;
  // The same on every hop.
  const std::string* userAgent;
};

// The settings that make libcurl behave as the key service expects; each
// one differs from libcurl's default or pins it on purpose.
CURLcode configure(CurlHandle& handle, const Hop& hop, const RequestURL& url,
                   long timeoutMs, Transfer& t) {
  CURL* c = handle.get();
  const std::string proxy = proxyFor(url);
  t.proxy = proxy;
  const std::string caFile = firstEnv({"SSL_CERT_FILE"});
  const std::string caDir = firstEnv({"SSL_CERT_DIR"});

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK)
      rc = curl_easy_setopt(c, option, value);
  };
  // The handle the check read, not the text: libcurl connects to what was
  // checked, with no second reading of its own.
  set(CURLOPT_CURLU, url.handle());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed by sendRequest, one request per hop.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  // Name lookups run in a thread of libcurl's, and a handle that is done
  // with, even by a timeout, waits for its lookup to end: with a name
  // server that never answers, that is the resolver's own timeout (30 s
  // and more), long after the deadline. Quick exit leaves the thread to
  // finish alone, and the process ends without waiting for it.
  set(CURLOPT_QUICK_EXIT, 1L);
  // A keys answer can be tens of megabytes: reading it from the socket in
  // larger pieces than libcurl's 16 KiB saves most of the system calls. Only
  // the part of the buffer that an answer fills is ever touched.
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_TIMEOUT_MS, timeoutMs);
  // Exactly "gzip": an empty string would offer every decoder built in.
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // libcurl sends no User-Agent unless it is given one.
  if (!hop.userAgent->empty())
    set(CURLOPT_USERAGENT, hop.userAgent->c_str());
  // An empty proxy disables libcurl's own reading of the environment, which
  // ignores HTTP_PROXY, prefers lower case and honours ALL_PROXY. NO_PROXY
  // was applied by proxyFor; an empty list keeps libcurl from reading and
  // applying it again with its own narrower rules.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  // The proxy's answer to CONNECT is no answer of the service's.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!caFile.empty())
    set(CURLOPT_CAINFO, caFile.c_str());
  else if (caDir.empty() && systemDirectoryHoldsTheBundle(c))
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  if (!caDir.empty())
    set(CURLOPT_CAPATH, caDir.c_str());
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, &t);
  if (hop.method == Method::Post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(hop.body->size()));
    set(CURLOPT_POSTFIELDS, hop.body->data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (rc != CURLE_OK)
    return rc;

  bool ok = true;
  if (!hop.contentType->empty())
    ok = handle.addHeader("Content-Type: " + *hop.contentType);
  // libcurl adds "Accept: */*" and, for larger bodies, asks the server for
  // "100 Continue" first; the service expects neither.
  ok = ok && handle.addHeader("Accept:") && handle.addHeader("Expect:");
  if (!ok)
    return CURLE_OUT_OF_MEMORY;
  return handle.applyHeaders();
}

// Why a transfer failed: libcurl's own text of this failure when it wrote
// one, which names the host or the certificate problem, else the code's.
// libcurl quotes the proxy URL as given, password and all ("Unsupported
// proxy syntax in '<proxy>'"), so that password is masked; the text can
// also hold a server's host name, so it is cut like any excerpt.
Error curlCause(CURLcode rc, const CurlHandle& handle,
                std::string_view proxy) {
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return Error(Deadline::kExceededText);
  if (handle.errorText()[0] != '\0') {
    std::string text(handle.errorText());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    return Error(excerpt(redactURLIn(text, proxy)));
  }
  return Error(curl_easy_strerror(rc));
}

struct HopResult {
  Transfer transfer;
  std::optional<Error> bodyError;
};

Result<HopResult> performHop(const Deadline& deadline, Method original,
                             const Hop& hop, const SinkChooser& chooseSink) {
  // A URL the check refuses is refused before any handle is made.
  if (!hop.checked)
    return fail(transportError(original, hop.url, hop.checked.error()));
  const RequestURL& url = *hop.checked;
  const auto left = deadline.remaining();
  if (left.count() <= 0)
    return fail(transportError(original, hop.url,
                               Error(Deadline::kExceededText)));
  CurlHandle handle;
  if (!handle.valid())
    return fail(transportError(original, hop.url,
                               Error("cannot initialise libcurl")));
  // Where libcurl's transfer would have failed the text.
  if (url.unreadable())
    return fail(transportError(original, hop.url, *url.unreadable()));

  HopResult result;
  Transfer& t = result.transfer;
  t.chooseSink = &chooseSink;
  t.deadline = &deadline;
  t.curl = handle.get();
  CURLcode rc =
      configure(handle, hop, url, static_cast<long>(left.count()), t);
  if (rc != CURLE_OK)
    return fail(transportError(original, hop.url,
                               Error(curl_easy_strerror(rc))));
  rc = curl_easy_perform(handle.get());
  if (t.failure)
    std::rethrow_exception(t.failure);
  if (t.deadlinePassed) {
    result.bodyError = Error(Deadline::kExceededText);
    return result;
  }
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stoppedByUs)) {
    if (!t.headEnded)
      return fail(transportError(original, hop.url,
                                 Error("malformed HTTP response")));
    return result;
  }
  Error cause = curlCause(rc, handle, t.proxy);
  if (!t.headEnded)
    return fail(transportError(original, hop.url, std::move(cause)));
  result.bodyError = std::move(cause);
  return result;
}

} // namespace

Result<HttpExchange> sendRequest(const Deadline& deadline,
                                 const HttpRequest& request,
                                 const SinkChooser& chooseSink) {
  Hop hop{request.method, request.url, checkRequestURL(request.url),
          &request.body, &request.contentType, &request.userAgent};
  const std::string noBody;
  for (int sent = 1;; ++sent) {
    TRY_ASSIGN(HopResult result,
               performHop(deadline, request.method, hop, chooseSink));
    Transfer& t = result.transfer;
    if (!t.redirect) {
      HttpExchange exchange;
      exchange.response = std::move(t.response);
      exchange.bodyError = std::move(result.bodyError);
      return exchange;
    }
    auto next = resolveReference(hop.url, t.location);
    if (!next)
      return fail(transportError(
          request.method, hop.url,
          Error::wrap("failed to parse Location header \"" +
                          shownURL(t.location) + "\": ",
                      std::move(next.error()))));
    if (sent == kMaxRequests)
      return fail(transportError(request.method, *next,
                                 Error("stopped after 10 redirects")));
    // The keys travel in the query: once a request went over TLS, none of
    // the requests after it may go in clear text. (A refused URL is left to
    // performHop to report.) The hop just made passed the check.
    Result<RequestURL> to = checkRequestURL(*next);
    if (hop.checked->scheme() == "https" && to && to->scheme() == "http")
      return fail(transportError(
          request.method, *next,
          Error("refusing to follow a redirect from https to http")));
    const long status = t.response.status;
    if (status == 301 || status == 302 || status == 303) {
      hop.method = Method::Get;
      hop.body = &noBody;
      hop.contentType = &noBody;
    }
    hop.url = std::move(*next);
    hop.checked = std::move(to);
  }
}

std::string_view reasonPhrase(long status) {
  switch (status) {
  case 100: return "Continue";
  case 101: return "Switching Protocols";
  case 102: return "Processing";
  case 103: return "Early Hints";
  case 200: return "OK";
  case 201: return "Created";
  case 202: return "Accepted";
  case 203: return "Non-Authoritative Information";
  case 204: return "No Content";
  case 205: return "Reset Content";
  case 206: return "Partial Content";
  case 207: return "Multi-Status";
  case 208: return "Already Reported";
  case 226: return "IM Used";
  case 300: return "Multiple Choices";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 303: return "See Other";
  case 304: return "Not Modified";
  case 305: return "Use Proxy";
  case 307: return "Temporary Redirect";
  case 308: return "Permanent Redirect";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 402: return "Payment Required";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 406: return "Not Acceptable";
  case 407: return "Proxy Authentication Required";
  case 408: return "Request Timeout";
  case 409: return "Conflict";
  case 410: return "Gone";
  case 411: return "Length Required";
  case 412: return "Precondition Failed";
  case 413: return "Request Entity Too Large";
  case 414: return "Request URI Too Long";
  case 415: return "Unsupported Media Type";
  case 416: return "Requested Range Not Satisfiable";
  case 417: return "Expectation Failed";
  case 418: return "I'm a teapot";
  case 421: return "Misdirected Request";
  case 422: return "Unprocessable Entity";
  case 423: return "Locked";
  case 424: return "Failed Dependency";
  case 425: return "Too Early";
  case 426: return "Upgrade Required";
  case 428: return "Precondition Required";
  case 429: return "Too Many Requests";
  case 431: return "Request Header Fields Too Large";
  case 451: return "Unavailable For Legal Reasons";
  case 500: return "Internal Server Error";
  case 501: return "Not Implemented";
  case 502: return "Bad Gateway";
  case 503: return "Service Unavailable";
  case 504: return "Gateway Timeout";
  case 505: return "HTTP Version Not Supported";
  case 506: return "Variant Also Negotiates";
  case 507: return "Insufficient Storage";
  case 508: return "Loop Detected";
  case 510: return "Not Extended";
  case 511: return "Network Authentication Required";
  default: return "";
  }
}

} // namespace haldrin
