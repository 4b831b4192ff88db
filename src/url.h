// URLs as the key service client handles them: RFC 3986 parsing and
// reference resolution (over uriparser), the checks a request URL must pass,
// the form encoding of the keys query and the masking of secrets for error
// lines. Pure functions on text: nothing here opens a connection.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace haldrin {

// `url` fit for an error line: a password in its authority shown as "***",
// and so are the values of the query fields serverKey and userKey, the
// credentials of a registered server. Everything else, the fragment
// included, stays as it is. Works on any text, parsable or not.
std::string redactURL(std::string_view url);

// Resolves the reference `ref` against the absolute or relative `base` by
// RFC 3986 (section 5.2); a relative base gives a relative result. The host
// is kept as written (an IPv6 address is not expanded).
//
// Errors: `parse "<text>": invalid URL at offset <n>` when `base` (checked
// first) or `ref` does not parse as a URI reference, <text> being that one
// shown by redactURL and <n> the offset of its first offending byte;
// `cannot resolve "<ref>"` or `cannot resolve "<ref>" against "<base>"`
// (both redacted) when uriparser refuses the resolution; `cannot format
// URL` when it cannot write the result.
Result<std::string> resolveReference(std::string_view base,
                                     std::string_view ref);

// Resolves `path` (an absolute path such as "/api/Sync/keys") against `base`
// by RFC 3986 reference resolution: only the scheme and authority (user
// information, host, port) of the base survive. A base that does not parse
// as a URI reference gives the parser's error, as resolveReference does:
// `parse "<base, redacted>": invalid URL at offset <n>`.
Result<std::string> joinURL(std::string_view base, std::string_view path);

// Whether a request may be sent to `url`. libcurl would guess a scheme for
// a URL without one and take a path for a host, so the transport asks this
// first. Returns the scheme in lower case, "http" or "https".
//
// Errors, in the order checked: `parse "<url, redacted>": invalid URL at
// offset <n>`; `unsupported protocol scheme "<scheme>"` with the scheme as
// written (empty when there is none); `no host in request URL` when the
// authority is missing or its host is empty.
Result<std::string> checkRequestURL(std::string_view url);

// The form encoding of the keys query: "serverKey=<s>&userKey=<u>", names
// sorted; A-Z a-z 0-9 - _ . ~ as they are, space as '+', every other byte
// as %XX in upper-case hex.
std::string encodeKeysQuery(std::string_view userKey,
                            std::string_view serverKey);

} // namespace haldrin
