// URL handling on its own: reference resolution, the API URLs built from a
// base, the request URL check, the keys query and redaction. No network.
#include "url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "client_test_keys.h"
#include "test_names.h"

namespace haldrin {
namespace {

// ------------------------------------------------------- resolveReference

TEST(ResolveReference, FollowsTheExamplesOfRfc3986) {
  // Section 5.4: the normal and abnormal examples against one base.
  const std::string base = "http://a/b/c/d;p?q";
  struct Case {
    std::string ref, want;
  };
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      // Strict: a reference with the base's scheme is absolute.
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    auto got = resolveReference(base, c.ref);
    ASSERT_TRUE(got) << c.ref << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.ref;
  }
}

TEST(ResolveReference, RelativeBasesAndHostsAsWritten) {
  struct Case {
    std::string base, ref, want;
  };
  const Case cases[] = {
      // A relative base gives a relative result.
      {"", "/api/Sync/keys", "/api/Sync/keys"},
      {"/a/b", "c", "/a/c"},
      {"/a/b?q", "../c?d", "/c?d"},
      {"//h:1/p", "/x", "//h:1/x"},
      {"//h:1/p", "y", "//h:1/y"},
      // An absolute reference stands on its own, dot segments removed.
      {"/rel", "https://o/a/../b", "https://o/b"},
      {"http://h/x", "HTTPS://O:443/./c", "HTTPS://O:443/c"},
      // IPv6 hosts keep the form they were written in.
      {"http://[::1]:8/a", "b", "http://[::1]:8/b"},
      {"http://[2001:db8::1]/", "/x", "http://[2001:db8::1]/x"},
      {"/x", "https://[::1]/y", "https://[::1]/y"},
      // User information stays with its authority.
      {"http://u:p%40w@h/a/", "b", "http://u:p%40w@h/a/b"},
  };
  for (const auto& c : cases) {
    auto got = resolveReference(c.base, c.ref);
    ASSERT_TRUE(got) << c.base << " + " << c.ref << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.base << " + " << c.ref;
  }
}

TEST(ResolveReference, ParseErrorsNameTheTextRedactedAndTheOffset) {
  struct Case {
    std::string base, ref, want;
  };
  const Case cases[] = {
      // The offset is that of the first byte that cannot come where it
      // is: the "z" after "%", or the end of the text.
      {"http://h/%zz", "/x",
       "parse \"http://h/%zz\": invalid URL at offset 10"},
      {"http://h/", "/a b", "parse \"/a b\": invalid URL at offset 2"},
      // The base is looked at first.
      {":foo", "a b", "parse \":foo\": invalid URL at offset 0"},
      {"http://h/", "http://u:secret@h/%zz",
       "parse \"http://u:***@h/%zz\": invalid URL at offset 19"},
      {"http://h/", "/k?userKey=secret&x=%",
       "parse \"/k?userKey=***&x=%\": invalid URL at offset 21"},
      // A server's Location of any length is shown cut; the offset is that
      // in the whole text.
      {"http://h/", "/" + std::string(90000, 'a') + "\x1b[2J",
       "parse \"/" + std::string(191, 'a') +
           "...(cut)\": invalid URL at offset 90001"},
  };
  for (const auto& c : cases) {
    auto got = resolveReference(c.base, c.ref);
    ASSERT_FALSE(got) << c.base << " + " << c.ref << " gave " << *got;
    EXPECT_EQ(got.error().text(), c.want) << c.base << " + " << c.ref;
  }
}

// ---------------------------------------------------------------- joinURL

TEST(JoinURL, KeepsOnlySchemeAndAuthorityOfTheBase) {
  struct Case {
    std::string base;
    std::string want;
  };
  const Case cases[] = {
      {"https://h/", "https://h/api/Sync/keys"},
      {"https://h", "https://h/api/Sync/keys"},
      {"https://h/prefix/", "https://h/api/Sync/keys"},
      {"https://h/prefix/deeper?q=1#frag", "https://h/api/Sync/keys"},
      {"http://user:pa%40ss@h:8080/x", "http://user:pa%40ss@h:8080/api/Sync/keys"},
      {"https://[::1]:8443/", "https://[::1]:8443/api/Sync/keys"},
      {"HTTPS://Example.COM/", "HTTPS://Example.COM/api/Sync/keys"},
      // Without a scheme or authority only the path is left.
      {"", "/api/Sync/keys"},
      {"example.com/api", "/api/Sync/keys"},
      {"//h:1/p", "//h:1/api/Sync/keys"},
      {"localhost:8080", "localhost:/api/Sync/keys"},
  };
  for (const auto& c : cases) {
    auto got = joinURL(c.base, "/api/Sync/keys");
    ASSERT_TRUE(got) << c.base << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.base;
  }
}

TEST(JoinURL, ReturnsParseErrors) {
  const std::string bad[] = {
      ":foo",                 // begins with a colon
      "1a:b/c",               // colon in the first segment of a relative path
      "http://h/%zz",         // bad escape
      "http://h:80x/",        // bad port
      "http://[::1/",         // bad host
      "http://h/a b",         // space
  };
  for (const auto& base : bad) {
    auto got = joinURL(base, "/api/Sync/keys");
    ASSERT_FALSE(got) << base << " gave " << *got;
    EXPECT_THAT(got.error().text(), StartsWith("parse \"")) << base;
  }
}

TEST(JoinURL, ParseErrorHidesThePassword) {
  auto got = joinURL("http://u:secret@h/%zz", "/x");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), Not(HasSubstr("secret")));
  EXPECT_THAT(got.error().text(), HasSubstr("u:***@h"));
}

// -------------------------------------------------------- checkRequestURL

TEST(CheckRequestURL, AcceptsHttpAndHttpsWithAHost) {
  // The host and port are libcurl's reading, the one the transfer is handed.
  struct Case {
    std::string url, scheme, host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"http://h/x", "http", "h", 80},
      {"https://h", "https", "h", 443},
      {"HTTPS://Example.COM/", "https", "Example.COM", 443},
      {"hTtP://[::1]:8080/api", "http", "[::1]", 8080},
      {"https://u:p@127.0.0.1:1/api/Sync/keys?userKey=a", "https", "127.0.0.1",
       1},
      // Where an RFC 3986 parser reads the host otherwise: libcurl decodes
      // escapes in it and writes an IPv4 address in four parts, and a
      // request goes where it reads.
      {"http://%6c%6f%63%61%6c%68%6f%73%74:8/x", "http", "localhost", 8},
      {"http://%C3%A4.example/", "http", "\xc3\xa4.example", 80},
      {"http://127.1:8/", "http", "127.0.0.1", 8},
      {"http://a%40b@h/", "http", "h", 80},
      // An '@' after the authority belongs to the query or fragment.
      {"http://h?x@g/", "http", "h", 80},
      {"http://h#@g/", "http", "h", 80},
      // A bad escape in the path is libcurl's to send as it stands. No URL
      // the client calls has one: the resolution that makes each of them
      // refuses it first
      // (ResolveReference.ParseErrorsNameTheTextRedactedAndTheOffset).
      {"http://u:secret@h/%zz", "http", "h", 80},
  };
  for (const auto& c : cases) {
    auto got = checkRequestURL(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().text();
    EXPECT_EQ(got->scheme(), c.scheme) << c.url;
    EXPECT_EQ(got->host(), c.host) << c.url;
    EXPECT_EQ(got->port(), c.port) << c.url;
    EXPECT_NE(got->handle(), nullptr) << c.url;
    EXPECT_FALSE(got->unreadable()) << c.url;
  }
}

TEST(CheckRequestURL, RefusesURLsWithoutHttpSchemeOrHost) {
  // The first five are what joinURL makes of the bases "", "example.com",
  // "localhost:8080", "ftp://127.0.0.1/" and "file:///etc/".
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"/api/Sync/keys", "unsupported protocol scheme \"\""},
      {"localhost:/api/Sync/keys",
       "unsupported protocol scheme \"localhost\""},
      {"ftp://127.0.0.1/api/Sync/keys", "unsupported protocol scheme \"ftp\""},
      {"file:///api/Sync/keys", "unsupported protocol scheme \"file\""},
      // libcurl would call the host "api" for these two: a host is only
      // what follows exactly two slashes.
      {"http:///api/Sync/keys", "no host in request URL"},
      // The scheme is shown as written; the scheme is checked before the
      // host.
      {"FTP:///x", "unsupported protocol scheme \"FTP\""},
      {"https:/api", "no host in request URL"},
      {"//h/api", "unsupported protocol scheme \"\""},
      // append rather than +: with the precompiled header, GCC 12 at -O2
      // takes the moved temporary of a + for a write past this array.
      {std::string(300, 's').append("://h/"),
       std::string("unsupported protocol scheme \"")
           .append(192, 's')
           .append("...(cut)\"")},
      // No host after the two slashes.
      {"http://", "no host in request URL"},
      {"http://u@/x", "no host in request URL"},
      {"https://:443/x", "no host in request URL"},
      {"http:g", "no host in request URL"},
  };
  for (const auto& c : cases) {
    auto got = checkRequestURL(c.url);
    ASSERT_FALSE(got) << c.url << " gave " << got->host();
    EXPECT_EQ(got.error().text(), c.want) << c.url;
  }
}

TEST(CheckRequestURL, URLsLibcurlCannotReadFailAsItsTransferWould) {
  // They pass the check, which finds nothing wrong with their scheme or
  // host, and are never handed to libcurl: the request fails with the text
  // libcurl's own transfer gives them.
  const std::string cases[] = {
      "http://%20/x",        // a host that decodes to a space
      "http://evil.com%2Fgood.com/",
      "https://h:65536/",    // a port out of range
      "http://[v7.abc]/",    // an address of a future IP version
      // libcurl would read the text up to the NUL byte: the host "h".
      std::string("http://h\0.evil/", 15),
  };
  for (const auto& url : cases) {
    auto got = checkRequestURL(url);
    ASSERT_TRUE(got) << url << ": " << got.error().text();
    ASSERT_TRUE(got->unreadable()) << url;
    EXPECT_EQ(got->unreadable()->text(),
              "URL using bad/illegal format or missing URL")
        << url;
    EXPECT_EQ(got->handle(), nullptr) << url;
    EXPECT_EQ(got->host(), "") << url;
    EXPECT_EQ(got->port(), 0) << url;
  }
}

// ------------------------------------------------------ query and redaction

TEST(EncodeKeysQuery, SortsNamesAndEncodesEveryOtherByte) {
  struct Case {
    std::string user, server, want;
  };
  const Case cases[] = {
      {kUserKey, kServerKey, kKeysTarget.substr(kKeysTarget.find('?') + 1)},
      {"a b", "+%&=", "serverKey=%2B%25%26%3D&userKey=a+b"},
      {"/?#\x7f", "\xc3\xa9\x01", "serverKey=%C3%A9%01&userKey=%2F%3F%23%7F"},
      {"", "", "serverKey=&userKey="},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encodeKeysQuery(c.user, c.server), c.want) << c.user;
}

TEST(RedactURL, HidesPasswordAndKeyValues) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"http://u:p@h/x", "http://u:***@h/x"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://:p@h", "http://:***@h"},
      {"http://u:@h", "http://u:***@h"},
      {"http://h/x?serverKey=abc&userKey=def",
       "http://h/x?serverKey=***&userKey=***"},
      {"http://h/x?a=1&userKey=d%20f&b=2#f", "http://h/x?a=1&userKey=***&b=2#f"},
      {"http://h/x?userKeyX=1&serverKey", "http://h/x?userKeyX=1&serverKey"},
      {"http://h/x?serverKey=&userKey=", "http://h/x?serverKey=***&userKey=***"},
      {"/api?serverKey=a", "/api?serverKey=***"},
      {"userKey=a&b=c", "userKey=***&b=c"},
      {"http://h/p@q", "http://h/p@q"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"https://u:pw@h" + kKeysTarget, "https://u:***@h" + kRedactedKeysPath},
      // A password with any of the bytes that end an authority or a
      // password, unescaped: everything up to the last '@' is hidden.
      {"http://u:pa/ss@h/x", "http://u:***@h/x"},
      {"http://u:pa?ss@h/x?userKey=k", "http://u:***@h/x?userKey=***"},
      {"http://u:pa#ss@h/", "http://u:***@h/"},
      {"http://u:p@ss@h/", "http://u:***@h/"},
      {"http://u:p:ss@h/", "http://u:***@h/"},
      {"http://u:a/b?c#d@e:f@h:1/x?serverKey=s",
       "http://u:***@h:1/x?serverKey=***"},
      {"http://u:p://x@h", "http://u:***@h"},
      {"https://u:s&userKey=x@h/", "https://u:***"},
      // Without "<scheme>://", from the start of the text: a proxy written
      // as host and port, a network-path reference.
      {"u:pw@proxy:3128", "u:***@proxy:3128"},
      {"u:p://x@h", "u:***@h"},
      {"//u:pw@h/x", "//u:***@h/x"},
      // Hidden too, where a port and an '@' in the path could be a password
      // written without escapes.
      {"http://h:8080/p@q", "http://h:***@q"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redactURL(c.url), c.want) << c.url;
}

TEST(RedactURL, ShownURLsAreRedactedThenCut) {
  const std::string url = "http://u:secret@h/" + std::string(500, 'p') +
                          "?userKey=" + kUserKey;
  const std::string shown = shownURL(url);
  EXPECT_EQ(shown, "http://u:***@h/" + std::string(177, 'p') + "...(cut)");
  EXPECT_EQ(shownURL("http://u:secret@h/x"), "http://u:***@h/x");
}

TEST(RedactURL, HidesAURLsSecretsInAnotherMessage) {
  struct Case {
    std::string text, url, want;
  };
  const std::string longPassword(300, 'S');
  const Case cases[] = {
      // libcurl's messages about a proxy quote it as given.
      {"Unsupported proxy syntax in 'http://user:pa ss@[::1'",
       "http://user:pa ss@[::1",
       "Unsupported proxy syntax in 'http://user:***@[::1'"},
      {"Unsupported proxy scheme for 'socks9://u:p/w@h:1'", "socks9://u:p/w@h:1",
       "Unsupported proxy scheme for 'socks9://u:***@h:1'"},
      {"Unsupported proxy syntax in 'u:pw@h:99999'", "u:pw@h:99999",
       "Unsupported proxy syntax in 'u:***@h:99999'"},
      // Cut short by the end of libcurl's buffer.
      {"Unsupported proxy syntax in 'http://u:" + longPassword.substr(0, 200),
       "http://u:" + longPassword + "@h", "Unsupported proxy syntax in 'http://u:***"},
      // Twice.
      {"'u:pw@h' and 'u:pw@h'", "u:pw@h", "'u:***@h' and 'u:***@h'"},
      // A password quoted without its URL.
      {"bad password S3cr3t!", "http://u:S3cr3t!@h", "bad password ***"},
      // Nothing to hide.
      {"Could not resolve proxy: h", "http://u:pw@h", "Could not resolve proxy: h"},
      {"Could not resolve proxy: h", "http://h:3128", "Could not resolve proxy: h"},
      {"any text", "", "any text"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redactURLIn(c.text, c.url), c.want) << c.text;
}

} // namespace
} // namespace haldrin
