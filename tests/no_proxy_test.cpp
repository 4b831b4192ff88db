// The NO_PROXY matcher on its own: every form of entry, against names,
// addresses and ports, one table.
#include "no_proxy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace haldrin {
namespace {

TEST(NoProxyMatches, UnderstandsTheListAsPeopleWriteIt) {
  struct Case {
    std::string list;
    std::string host;
    std::uint16_t port;
    bool bypass;
  };
  const Case cases[] = {
      // Nothing, or nothing that counts.
      {"", "example.com", 443, false},
      {" , ,, \t", "example.com", 443, false},
      // Everything.
      {"*", "example.com", 443, true},
      {"*", "10.0.0.1", 80, true},
      {"*", "[::1]", 8080, true},
      {"other.org, *", "example.com", 443, true},
      {"other.org *", "example.com", 443, true},
      // A name is itself and every name below it, in each of three forms.
      {"example.com", "example.com", 443, true},
      {"example.com", "a.example.com", 443, true},
      {"example.com", "a.b.example.com", 80, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com", "example.com.evil.org", 443, false},
      {"example.com", "com", 443, false},
      {".example.com", "example.com", 443, true},
      {".example.com", "a.example.com", 443, true},
      {".example.com", "badexample.com", 443, false},
      {"*.example.com", "example.com", 443, true},
      {"*.example.com", "a.example.com", 443, true},
      {"*.example.com", "badexample.com", 443, false},
      {"a.example.com", "example.com", 443, false},
      {"a.example.com", "b.example.com", 443, false},
      // Letters in any case; one trailing dot on either side.
      {"EXAMPLE.com", "a.Example.COM", 443, true},
      {"example.com.", "a.example.com", 443, true},
      {"example.com", "a.example.com.", 443, true},
      // Names with a port match only that port.
      {"example.com:8443", "a.example.com", 8443, true},
      {"example.com:8443", "a.example.com", 443, false},
      {"example.com:443", "example.com", 443, true},
      {"example.com:80", "example.com", 443, false},
      // Lists: commas, white space, both, and empty entries.
      {"a.org,example.com", "example.com", 443, true},
      {"a.org example.com", "example.com", 443, true},
      {"a.org\texample.com", "example.com", 443, true},
      {" a.org , ,example.com ,", "example.com", 443, true},
      {"a.org,\n b.org", "example.com", 443, false},
      // IPv4 addresses, with and without a port, and ranges.
      {"10.1.2.3", "10.1.2.3", 80, true},
      {"10.1.2.3", "10.1.2.4", 80, false},
      {"10.1.2.3:8080", "10.1.2.3", 8080, true},
      {"10.1.2.3:8080", "10.1.2.3", 80, false},
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.0/24", "192.168.1.77", 80, true},
      {"192.168.1.0/24", "192.168.2.1", 80, false},
      {"172.16.0.0/12", "172.31.255.255", 80, true},
      {"172.16.0.0/12", "172.32.0.0", 80, false},
      {"10.1.2.3/32", "10.1.2.3", 80, true},
      {"0.0.0.0/0", "203.0.113.9", 80, true},
      {"0.0.0.0/0", "[::1]", 80, false},
      // IPv6 addresses, bare and in brackets, and ranges.
      {"::1", "[::1]", 443, true},
      {"::1", "::1", 443, true},
      {"[::1]", "[::1]", 443, true},
      {"[::1]:8080", "[::1]", 8080, true},
      {"[::1]:8080", "[::1]", 443, false},
      {"::1", "[0:0:0:0:0:0:0:1]", 443, true},
      {"::1", "[::2]", 443, false},
      {"fe80::/10", "[fe80::1]", 443, true},
      {"fe80::/10", "[febf::1]", 443, true},
      {"fe80::/10", "[fec0::1]", 443, false},
      {"FE80::/10", "[fe80::1%25eth0]", 443, true},
      {"2001:DB8::/32", "[2001:db8:ffff::1]", 443, true},
      {"2001:db8::/32", "[2001:db9::1]", 443, false},
      // Families never mix, and nothing is resolved.
      {"::ffff:10.1.2.3", "10.1.2.3", 80, false},
      {"10.1.2.3", "[::ffff:10.1.2.3]", 80, false},
      {"localhost", "127.0.0.1", 80, false},
      {"127.0.0.1", "localhost", 80, false},
      // A name entry never matches an address by its text.
      {"0.0.1", "127.0.0.1", 80, false},
      {".1", "127.0.0.1", 80, false},
      {"127.1", "127.0.0.1", 80, false},
      // Entries that are nothing known are ignored, not taken as '*'.
      {"example.com:", "example.com", 443, false},
      {"example.com:http", "example.com", 80, false},
      {"example.com:0", "example.com", 80, false},
      {"example.com:65536", "example.com", 80, false},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
      {"10.0.0.0/", "10.0.0.1", 80, false},
      {"::/129", "[::1]", 80, false},
      {"[::1", "[::1]", 80, false},
      {"[::1]x", "[::1]", 80, false},
      {"[10.0.0.1]", "10.0.0.1", 80, false},
      {"a.*.com", "a.b.com", 80, false},
      {"*example.com", "badexample.com", 80, false},
      {".", "example.com", 80, false},
      {"*.", "example.com", 80, false},
      {"bad/ ,example.com", "example.com", 80, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.bypass)
        << "NO_PROXY=\"" << c.list << "\" host " << c.host << " port "
        << c.port;
}

} // namespace
} // namespace haldrin
