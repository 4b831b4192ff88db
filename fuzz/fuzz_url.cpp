// joinURL, the request URL check (on resolved URLs and on any text), the
// keys query and the redaction of URLs on arbitrary base URLs, keys, user
// names, passwords and hosts.
//
// Input: base URL, user key, server key, user name, host, and the bytes of a
// password before and after a marker, separated by NUL bytes.
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "url.h"

using namespace haldrin;
using namespace haldrin::fuzz;

namespace {

constexpr std::string_view kKeysPath = "/api/Sync/keys";
constexpr std::string_view kServersPath = "/api/Sync/servers";

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Undoes the form encoding of one name or value; nothing on bad input.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size())
        return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0)
        return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
               c == '~') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void checkQuery(const std::string& userKey, const std::string& serverKey) {
  const std::string query = encodeKeysQuery(userKey, serverKey);
  const auto pairs = splitAt(query, '&');
  check(pairs.size() == 2, "query does not have two fields", query);
  check(pairs[0].starts_with("serverKey=") && pairs[1].starts_with("userKey="),
        "query fields not in sorted order", query);
  const auto server = formDecode(std::string_view(pairs[0]).substr(10));
  const auto user = formDecode(std::string_view(pairs[1]).substr(8));
  check(server && *server == serverKey, "server key does not decode back",
        query);
  check(user && *user == userKey, "user key does not decode back", query);
}

// A URL the transport accepts names one of its two schemes, and libcurl's
// reading of it either has a host and the handle to call it by, or says why
// there is none.
void checkRequestCheck(const std::string& url) {
  const Result<RequestURL> checked = checkRequestURL(url);
  if (!checked) {
    check(!checked.error().text().empty(), "empty error text", url);
    return;
  }
  check(checked->scheme() == "http" || checked->scheme() == "https",
        "accepted scheme is neither http nor https", url);
  if (checked->unreadable()) {
    check(checked->handle() == nullptr && checked->host().empty(),
          "an unreadable URL has a host or a handle", url);
    return;
  }
  check(checked->handle() != nullptr && !checked->host().empty(),
        "an accepted URL has no host or no handle", url);
}

void checkJoin(const std::string& base) {
  const Result<std::string> keys = joinURL(base, kKeysPath);
  const Result<std::string> servers = joinURL(base, kServersPath);
  check(keys.has_value() == servers.has_value(),
        "only one of the two paths resolves", base);
  if (!keys) {
    check(!keys.error().text().empty(), "empty error text", base);
    return;
  }
  check(keys->ends_with(kKeysPath), "resolved URL lost the path", *keys);
  const std::string prefix = keys->substr(0, keys->size() - kKeysPath.size());
  check(*servers == prefix + std::string(kServersPath),
        "the two paths resolve against different origins", *servers);
  // Only scheme and authority survive, so resolving again changes nothing.
  const Result<std::string> again = joinURL(*keys, kKeysPath);
  check(again && *again == *keys, "resolving is not idempotent", *keys);
  (void)redactURL(*keys);
  checkRequestCheck(*keys);
}

constexpr std::string_view kPassword = "pW7sEcReT";

bool holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The credentials never show in a redacted request URL: the password of
// the base and the values of the two keys in the query.
void checkRequestRedaction(const std::string& user, const std::string& host,
                           const std::string& userKey,
                           const std::string& serverKey) {
  if (holds(user, kPassword) || holds(host, kPassword))
    return;
  const std::string base =
      "https://" + user + ":" + std::string(kPassword) + "@" + host + "/";
  const Result<std::string> url = joinURL(base, kKeysPath);
  if (!url)
    return;
  const std::string shown =
      redactURL(*url + "?" + encodeKeysQuery(userKey, serverKey));
  check(!holds(shown, kPassword), "password shown", shown);
  check(shown.ends_with("/api/Sync/keys?serverKey=***&userKey=***"),
        "key shown", shown);
  check(shownURL(*url).size() <= 200, "shown URL longer than 200 bytes",
        shownURL(*url));
}

// A password of any bytes, '/', '?', '#', '@' and ':' included, never
// shows, whether the text parses or not: written after a scheme, or as a
// proxy without one (user:password@host), and in a message that quotes
// such a URL whole or cut short.
void checkPasswordRedaction(const std::string& user, const std::string& host,
                            const std::string& before,
                            const std::string& after) {
  const std::string password = before + std::string(kPassword) + after;
  for (const std::string* part : {&user, &host, &before, &after})
    if (holds(*part, kPassword))
      return;
  std::vector<std::string> urls = {"https://" + user + ":" + password + "@" +
                                   host};
  // Without a scheme, a password that starts with "//" after a user name
  // that is a scheme makes the text a URL with user information and no
  // password ("http://pW7sEcReT@h").
  if (!password.starts_with("//"))
    urls.push_back(user + ":" + password + "@" + host);
  for (const std::string& url : urls) {
    const std::string shown = redactURL(url);
    check(!holds(shown, kPassword), "password shown", url + "\n" + shown);
    // In another message, whole or cut short by its end, once the marker
    // is in.
    const std::size_t markerEnd = url.find(kPassword) + kPassword.size();
    const std::string message = "proxy '" + url + "' refused: " + user;
    check(!holds(redactURLIn(message, url), kPassword),
          "password shown in a message", message);
    for (const std::size_t cut : {markerEnd, markerEnd + 1, url.size() - 1})
      if (cut <= url.size()) {
        const std::string cutMessage = "in '" + url.substr(0, cut);
        check(!holds(redactURLIn(cutMessage, url), kPassword),
              "password shown in a cut message", cutMessage);
      }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::vector<std::string> fields = splitAt(asText(data, size), '\0');
  fields.resize(7);
  checkJoin(fields[0]);
  checkRequestCheck(fields[0]);
  checkQuery(fields[1], fields[2]);
  checkRequestRedaction(fields[3], fields[4], fields[1], fields[2]);
  checkPasswordRedaction(fields[3], fields[4], fields[5], fields[6]);
  return 0;
}
