#include "no_proxy.h"

#include <arpa/inet.h>

#include <array>
#include <optional>
#include <string>

#include "text.h"

namespace haldrin {
namespace {

// An IPv4 or IPv6 address in network byte order; an IPv4 address fills the
// first four bytes.
struct Address {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};

  int bits() const { return v6 ? 128 : 32; }
};

// The address written in `text` in the strict forms of inet_pton: four
// decimal parts for IPv4, the RFC 4291 text forms for IPv6. Anything else,
// "127.1" included, is no address.
std::optional<Address> parseAddress(std::string_view text) {
  // inet_pton wants a terminated string; an address is short.
  if (text.empty() || text.size() > 45)
    return std::nullopt;
  const std::string terminated(text);
  Address out;
  if (::inet_pton(AF_INET, terminated.c_str(), out.bytes.data()) == 1)
    return out;
  out.v6 = true;
  if (::inet_pton(AF_INET6, terminated.c_str(), out.bytes.data()) == 1)
    return out;
  return std::nullopt;
}

// Whether the first `bits` bits of two addresses of one family agree.
bool samePrefix(const Address& a, const Address& b, int bits) {
  if (a.v6 != b.v6)
    return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const auto mask =
        static_cast<unsigned char>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
    if ((a.bytes[static_cast<std::size_t>(i)] & mask) !=
        (b.bytes[static_cast<std::size_t>(i)] & mask))
      return false;
  }
  return true;
}

// A decimal number of at most `digits` digits, nothing else; nullopt for
// anything else, the empty text included.
std::optional<unsigned> parseDecimal(std::string_view text, std::size_t digits) {
  if (text.empty() || text.size() > digits)
    return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  const auto value = parseDecimal(text, 5);
  if (!value || *value == 0 || *value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// A name without the one trailing dot of a fully qualified name.
std::string_view withoutTrailingDot(std::string_view name) {
  if (name.ends_with('.'))
    name.remove_suffix(1);
  return name;
}

// The host of the request, ready to be compared: an address, or a name in
// lower case.
struct Host {
  std::optional<Address> address;
  std::string name;
};

Host parseHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  Host out;
  // The zone of a link-local address says which interface, not which host.
  const std::size_t zone = host.find('%');
  if (zone != std::string_view::npos) {
    if (auto address = parseAddress(host.substr(0, zone)); address &&
                                                           address->v6) {
      out.address = address;
      return out;
    }
  }
  out.address = parseAddress(host);
  if (!out.address)
    out.name = lowerAscii(withoutTrailingDot(host));
  return out;
}

// One entry of the list, as it was understood.
struct Entry {
  bool everything = false;
  std::optional<Address> address;
  int prefixBits = 0; // of `address`
  std::string name;   // lower case, without "*.", "." or trailing dot
  std::optional<std::uint16_t> port;
};

std::optional<Entry> parseEntry(std::string_view text) {
  Entry entry;
  if (text == "*") {
    entry.everything = true;
    return entry;
  }
  if (text.starts_with('[')) {
    // [v6] or [v6]:port
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    const std::string_view rest = text.substr(close + 1);
    entry.address = parseAddress(text.substr(1, close - 1));
    if (!entry.address || !entry.address->v6)
      return std::nullopt;
    entry.prefixBits = 128;
    if (!rest.empty()) {
      if (!rest.starts_with(':') || !(entry.port = parsePort(rest.substr(1))))
        return std::nullopt;
    }
    return entry;
  }
  if (const std::size_t slash = text.find('/');
      slash != std::string_view::npos) {
    // A range: address/bits, any port.
    entry.address = parseAddress(text.substr(0, slash));
    const auto bits = parseDecimal(text.substr(slash + 1), 3);
    if (!entry.address || !bits ||
        static_cast<int>(*bits) > entry.address->bits())
      return std::nullopt;
    entry.prefixBits = static_cast<int>(*bits);
    return entry;
  }
  // An IPv6 address without brackets cannot carry a port: its colons are
  // its own.
  if ((entry.address = parseAddress(text))) {
    entry.prefixBits = entry.address->bits();
    return entry;
  }
  std::string_view host = text;
  if (const std::size_t colon = text.rfind(':');
      colon != std::string_view::npos) {
    if (!(entry.port = parsePort(text.substr(colon + 1))))
      return std::nullopt;
    host = text.substr(0, colon);
  }
  if ((entry.address = parseAddress(host))) {
    if (entry.address->v6) // "::1:80" was taken as an address above
      return std::nullopt;
    entry.prefixBits = 32;
    return entry;
  }
  if (host.starts_with("*."))
    host.remove_prefix(2);
  else if (host.starts_with('.'))
    host.remove_prefix(1);
  host = withoutTrailingDot(host);
  // Whatever else is left is no host name that a URL could carry.
  if (host.empty() || host.find_first_of("*[]:/@") != std::string_view::npos)
    return std::nullopt;
  entry.name = lowerAscii(host);
  return entry;
}

bool matches(const Entry& entry, const Host& host, std::uint16_t port) {
  if (entry.everything)
    return true;
  if (entry.port && *entry.port != port)
    return false;
  if (entry.address)
    return host.address &&
           samePrefix(*entry.address, *host.address, entry.prefixBits);
  if (host.address || entry.name.size() > host.name.size())
    return false;
  // The name itself, or a name below it: the part before must end in a dot.
  const std::size_t before = host.name.size() - entry.name.size();
  return host.name.ends_with(entry.name) &&
         (before == 0 || host.name[before - 1] == '.');
}

bool isSeparator(char c) {
  return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == '\f' || c == '\v';
}

} // namespace

bool noProxyMatches(std::string_view list, std::string_view host,
                    std::uint16_t port) {
  const Host parsed = parseHost(host);
  while (!list.empty()) {
    while (!list.empty() && isSeparator(list.front()))
      list.remove_prefix(1);
    std::size_t end = 0;
    while (end < list.size() && !isSeparator(list[end]))
      ++end;
    const std::string_view text = list.substr(0, end);
    list.remove_prefix(end);
    if (text.empty())
      continue;
    if (const auto entry = parseEntry(text); entry && matches(*entry, parsed, port))
      return true;
  }
  return false;
}

} // namespace haldrin
