// The NO_PROXY list as people write it, matched against the host and port
// of one request. A pure function on text: no environment, no DNS. The
// transport decides with it, for every request and redirect, whether the
// proxy applies, instead of leaving the list to libcurl, which understands
// only part of what is written in the wild.
#pragma once

#include <cstdint>
#include <string_view>

namespace haldrin {

// Whether a request to `host` on `port` goes around the proxy by the
// NO_PROXY value `list`.
//
// `host` is the host of the request URL as libcurl reads it, the one the
// request goes to (RequestURL::host in url.h: escapes decoded, an IPv4
// address in four parts): a name, an IPv4 address, or an IPv6 address with
// or without its brackets (a zone after '%' is ignored). `port` is the port
// the request goes to, the scheme's default (80, 443) when the URL names
// none.
//
// `list` holds entries separated by commas and/or white space; empty
// entries are ignored, and so is every entry that is none of these:
//   *                    every host (alone or anywhere in the list)
//   example.com          the name and every name below it: example.com and
//   .example.com         a.example.com, never badexample.com; the three
//   *.example.com        forms mean the same
//   10.1.2.3  ::1        that address
//   [::1]                that IPv6 address
//   10.0.0.0/8 fe80::/10 every address of the range
//   any of the above but a range, with :port (IPv6 in brackets:
//   [::1]:8080)          only requests to that port
// Letters are compared without regard to case, and one trailing dot of a
// name is ignored on both sides. Names match names and addresses match
// addresses: the host is never resolved, so "localhost" and "127.0.0.1" are
// different hosts here, and an address in one family never matches an
// entry of the other.
bool noProxyMatches(std::string_view list, std::string_view host,
                    std::uint16_t port);

} // namespace haldrin
