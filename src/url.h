// URLs as the key service client handles them: RFC 3986 reference
// resolution (over uriparser), the checks a request URL must pass (on
// libcurl's own reading of it), the form encoding of the keys query and the
// masking of secrets for error lines. Nothing here opens a connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

// libcurl's handle of a parsed URL (CURLU in <curl/curl.h>).
struct Curl_URL;

namespace haldrin {

// `url` fit for an error line: its password and the values of the fields
// serverKey and userKey (the credentials of a registered server) shown as
// "***". Works on any text, parsable or not, by one rule that never shows a
// password, however oddly it is written:
// - The password is what lies between the first ':' after "<scheme>://"
//   (after the start of the text when it does not begin with a scheme and
//   "://") and the last '@' of the whole text. A password may hold an
//   unescaped '/', '?', '#', '@' or ':', so neither the end of the authority
//   nor the first '@' can be trusted to end it; the user name before the
//   ':' stays. A URL with no ':' before its last '@' has no password. A
//   valid URL with a port or a ':' in its path and an '@' after it shows
//   less than it could ("http://h:8080/p@q" becomes "http://h:***@q").
// - A key value runs from "serverKey=" or "userKey=" (at the start of the
//   text or after '?' or '&') to the next '&' or '#' or the end.
// Overlapping or touching ranges become one "***"; an empty secret is shown
// as "***" too. Everything else stays as it is.
std::string redactURL(std::string_view url);

// redactURL(url) cut by excerpt (text.h): how an error shows a URL, which
// may come from a server and be of any length.
std::string shownURL(std::string_view url);

// `text`, a message of someone else's that may quote `url` (libcurl's about
// a proxy: "Unsupported proxy syntax in '<url>'"), with what redactURL would
// hide in `url` shown as "***" wherever `url` appears in it, whole or cut
// short (by the end of the text or a byte that differs). When `url` does not
// appear at all, every appearance of one of its secrets on its own is
// hidden instead. A url without secrets leaves the text as it is.
std::string redactURLIn(std::string_view text, std::string_view url);

// Resolves the reference `ref` against the absolute or relative `base` by
// RFC 3986 (section 5.2); a relative base gives a relative result. The host
// is kept as written (an IPv6 address is not expanded).
//
// Errors: `parse "<text>": invalid URL at offset <n>` when `base` (checked
// first) or `ref` does not parse as a URI reference, <text> being that one
// shown by shownURL and <n> the offset of its first offending byte in the
// text as given; `cannot resolve "<ref>"` or `cannot resolve "<ref>" against
// "<base>"` (both by shownURL) when uriparser refuses the resolution;
// `cannot format URL` when it cannot write the result.
Result<std::string> resolveReference(std::string_view base,
                                     std::string_view ref);

// Resolves `path` (an absolute path such as "/api/Sync/keys") against `base`
// by RFC 3986 reference resolution: only the scheme and authority (user
// information, host, port) of the base survive. A base that does not parse
// as a URI reference gives the parser's error, as resolveReference does:
// `parse "<base, by shownURL>": invalid URL at offset <n>`.
Result<std::string> joinURL(std::string_view base, std::string_view path);

// A request URL as libcurl reads it, and the handle libcurl read it into.
// The checks of checkRequestURL judge this reading, the choice of proxy goes
// by its host and port, and the transfer is handed the handle itself
// (CURLOPT_CURLU) rather than the text: a URL is parsed once for all three,
// so the host that was checked is the host that is called.
class RequestURL {
public:
  RequestURL(RequestURL&&) noexcept = default;
  RequestURL& operator=(RequestURL&&) noexcept = default;
  ~RequestURL() = default;

  // "http" or "https".
  const std::string& scheme() const { return scheme_; }
  // The host as libcurl reads it: percent escapes decoded, an IPv4 address
  // in its dotted four-part form ("127.1" is "127.0.0.1"), an IPv6 address
  // in brackets and without its zone, letters as written. Empty when
  // libcurl cannot read the URL.
  const std::string& host() const { return host_; }
  // The port the request goes to: the one written, else the scheme's (80,
  // 443). 0 when it is written as 0 or libcurl cannot read the URL.
  std::uint16_t port() const { return port_; }
  // The handle for CURLOPT_CURLU, owned by this object, which must outlive
  // the transfer; null when libcurl cannot read the URL.
  Curl_URL* handle() const { return handle_.get(); }
  // Why libcurl cannot read the URL, as its own transfer of the text would
  // say ("URL using bad/illegal format or missing URL"); nullopt when it
  // can. A text with a NUL byte counts as unreadable: libcurl would read
  // it only up to that byte. Such a URL passes checkRequestURL (nothing it judges is wrong) and
  // is never called: the transfer fails with this error instead, at the
  // point libcurl would have failed it.
  const std::optional<Error>& unreadable() const { return unreadable_; }

private:
  struct Free {
    void operator()(Curl_URL* url) const;
  };
  friend Result<RequestURL> checkRequestURL(std::string_view url);
  RequestURL() = default;

  std::unique_ptr<Curl_URL, Free> handle_;
  std::string scheme_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::optional<Error> unreadable_;
};

// Reads `url` as libcurl does, and whether a request may be sent to it.
// libcurl guesses no scheme here (its transfer would guess "http" for a URL
// without one, and take a path for a host), and it takes a host out of the
// path when the scheme is followed by one slash or three ("http:///api"
// goes to the host "api"): such URLs name no host and are refused.
//
// Errors, in the order checked: `unsupported protocol scheme "<scheme>"`
// when libcurl's scheme is neither http nor https, with the scheme as
// written (empty when there is none, or when it is no scheme by RFC 3986),
// cut by excerpt; `no host in request URL` when the scheme is not followed
// by exactly two slashes or libcurl finds no host after them.
Result<RequestURL> checkRequestURL(std::string_view url);

// The form encoding of the keys query: "serverKey=<s>&userKey=<u>", names
// sorted; A-Z a-z 0-9 - _ . ~ as they are, space as '+', every other byte
// as %XX in upper-case hex.
std::string encodeKeysQuery(std::string_view userKey,
                            std::string_view serverKey);

} // namespace haldrin
