// URLs as the key service client handles them: RFC 3986 parsing and
// reference resolution (over uriparser), the checks a request URL must pass,
// the form encoding of the keys query and the masking of secrets for error
// lines. Pure functions on text: nothing here opens a connection.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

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

// Whether a request may be sent to `url`. libcurl would guess a scheme for
// a URL without one and take a path for a host, so the transport asks this
// first. Returns the scheme in lower case, "http" or "https".
//
// Errors, in the order checked: `parse "<url, by shownURL>": invalid URL at
// offset <n>`; `unsupported protocol scheme "<scheme>"` with the scheme as
// written (empty when there is none), cut by excerpt; `no host in request
// URL` when the authority is missing or its host is empty.
Result<std::string> checkRequestURL(std::string_view url);

// The form encoding of the keys query: "serverKey=<s>&userKey=<u>", names
// sorted; A-Z a-z 0-9 - _ . ~ as they are, space as '+', every other byte
// as %XX in upper-case hex.
std::string encodeKeysQuery(std::string_view userKey,
                            std::string_view serverKey);

} // namespace haldrin
