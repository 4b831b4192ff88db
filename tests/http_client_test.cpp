// The transport under the key service client, against real components:
// redirects of every kind, HTTPS with a test CA over HTTP/1.1 and HTTP/2
// (nghttpx), the system trust store it reads, and a forward proxy
// (tinyproxy) chosen by the environment.
#include "http_client.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_client.h"
#include "client_test_keys.h"
#include "external_servers.h"
#include "http_test_server.h"
#include "test_names.h"
#include "test_util.h"

namespace haldrin {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

// Every proxy and trust variable cleared for the test, then set as the test
// needs: a developer's own settings must not reach the local servers.
class CleanEnvTest : public test::TempDirTest {
protected:
  void set(const std::string& name, const std::string& value) {
    env_.emplace_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  }

private:
  test::ClearedNetworkEnv cleared_;
  // Declared after cleared_ so that it is restored first.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// ------------------------------------------------------------ the request

class RequestTest : public CleanEnvTest {};

TEST_F(RequestTest, SendsTheRequestsUserAgentOnEveryHop) {
  struct Case {
    std::string agent;
    std::vector<std::string> want; // the User-Agent headers of each request
  };
  const Case cases[] = {
      {"probe/2.5 (test; +http://example.com/)",
       {"probe/2.5 (test; +http://example.com/)"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    HttpTestServer server([](const ReceivedRequest& r) {
      if (r.target == "/first")
        return Reply::status(302, "Found", "", {"Location: /second"});
      return Reply::status(200, "OK");
    });
    HttpRequest request;
    request.url = server.url() + "/first";
    request.userAgent = c.agent;
    auto exchange = sendRequest(runDeadline(), request,
                                [](const HttpResponse&) { return BodySink{}; });
    ASSERT_TRUE(exchange) << c.agent << ": " << exchange.error().text();
    EXPECT_EQ(exchange->response.status, 200) << c.agent;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << c.agent;
    for (const auto& r : requests)
      EXPECT_EQ(r.headerValues("User-Agent"), c.want)
          << c.agent << " " << r.target;
  }
}

TEST_F(RequestTest, DeadlineIsCheckedWhileUnpackedDataIsHandedOver) {
  // 256 MiB in some 256 KB of gzip: one or two reads from the socket, each
  // of which libcurl unpacks whole before it looks at its timeout again,
  // handing the data over 16 KiB at a time. The sink takes a millisecond a
  // piece, as a slow consumer would, so that handing over all of one read
  // would run seconds past the deadline.
  const std::string gzip = test::gzipRepeated("", "a", std::uint64_t{256} << 20, "");
  HttpTestServer server([&](const ReceivedRequest&) {
    return Reply::status(200, "OK", gzip, {"Content-Encoding: gzip"});
  });
  HttpRequest request;
  request.url = server.url() + "/";
  std::uint64_t handedOver = 0;
  const auto slowSink = [&](const HttpResponse&) -> BodySink {
    return [&](std::string_view chunk) {
      handedOver += chunk.size();
      std::this_thread::sleep_for(1ms);
      return BodyStep::More;
    };
  };
  const auto deadline = 500ms;
  const auto start = std::chrono::steady_clock::now();
  auto exchange = sendRequest(Deadline::after(deadline), request, slowSink);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(exchange) << exchange.error().text();
  EXPECT_EQ(exchange->response.status, 200);
  ASSERT_TRUE(exchange->bodyError);
  EXPECT_EQ(exchange->bodyError->text(), "run deadline exceeded");
  EXPECT_GT(handedOver, 0u);
  EXPECT_LT(handedOver, std::uint64_t{256} << 20);
  EXPECT_LT(took, deadline + 1s) << "the deadline did not stop the transfer";
}

TEST_F(RequestTest, LibcurlsMessagesShowNoProxyPassword) {
  // libcurl quotes a proxy URL it cannot use as given, password and all.
  struct Case {
    std::string proxy, shown;
  };
  const Case cases[] = {
      {"http://u:Hunter2 pw@[::1", "'http://u:***@[::1'"},
      {"socks9://u:Hunter2pw@127.0.0.1:9", "'socks9://u:***@127.0.0.1:9'"},
      {"http://u:Hun/ter2#pw@127.0.0.1:9", "'http://u:***@127.0.0.1:9'"},
      {"u:Hun ter2pw@127.0.0.1:9", "'u:***@127.0.0.1:9'"},
  };
  for (const auto& c : cases) {
    ScopedEnv proxy("HTTP_PROXY", c.proxy.c_str());
    HttpRequest request;
    request.url = "http://127.0.0.1:9/x";
    auto exchange = sendRequest(runDeadline(), request,
                                [](const HttpResponse&) { return BodySink{}; });
    ASSERT_FALSE(exchange) << c.proxy;
    EXPECT_THAT(exchange.error().text(), HasSubstr(c.shown)) << c.proxy;
    EXPECT_THAT(exchange.error().text(), HasSubstr("proxy")) << c.proxy;
    EXPECT_THAT(exchange.error().text(), Not(HasSubstr("ter2"))) << c.proxy;
  }
}

// ---------------------------------------------------------------- redirects

class RedirectTest : public CleanEnvTest {};

TEST_F(RedirectTest, MethodAndBodyFollowTheCode) {
  struct Case {
    int status;
    const char* method; // of the request after the redirect
    bool keepsBody;
  };
  const Case cases[] = {{301, "GET", false}, {302, "GET", false},
                        {303, "GET", false}, {307, "POST", true},
                        {308, "POST", true}};
  for (const auto& c : cases) {
    HttpTestServer server([&](const ReceivedRequest& r) {
      if (r.target == "/api/Sync/servers")
        return Reply::status(c.status, "Moved", "",
                             {"Location: /elsewhere/servers?x=1"});
      return Reply::status(200, "OK");
    });
    auto done = registerServer(runDeadline(), server.url(), kUserKey,
                               kServerKey, "name");
    ASSERT_TRUE(done) << c.status << ": " << done.error().text();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << c.status;
    const auto& second = requests[1];
    EXPECT_EQ(second.target, "/elsewhere/servers?x=1") << c.status;
    EXPECT_EQ(second.method, c.method) << c.status;
    if (c.keepsBody) {
      EXPECT_EQ(second.body, requests[0].body) << c.status;
      EXPECT_EQ(second.headerValues("Content-Type"),
                std::vector<std::string>{"application/json"})
          << c.status;
    } else {
      EXPECT_EQ(second.body, "") << c.status;
      EXPECT_THAT(second.headerValues("Content-Type"), IsEmpty()) << c.status;
      EXPECT_THAT(second.headerValues("Content-Length"), IsEmpty())
          << c.status;
    }
  }
}

TEST_F(RedirectTest, OnlyTheFiveRedirectCodesAreFollowed) {
  // (304 is left out: it never has a body.)
  for (const int status : {300, 305, 306, 399}) {
    HttpTestServer server([&](const ReceivedRequest& r) {
      if (r.target.starts_with("/api/"))
        return Reply::raw("HTTP/1.1 " + std::to_string(status) +
                          " Odd\r\nLocation: /next\r\nContent-Length: "
                          "4\r\nConnection: close\r\n\r\nbody");
      return Reply::status(200, "OK", "[]");
    });
    auto keys = fetchKeys(runDeadline(), server.url(), kUserKey, kServerKey);
    ASSERT_FALSE(keys) << status;
    EXPECT_EQ(keys.error().text(), "api request failed: " +
                                       std::to_string(status) + " Odd: body");
    EXPECT_EQ(server.requests().size(), 1u) << status;
  }
}

TEST_F(RedirectTest, TenRequestsAtMost) {
  // /hop/N redirects to /hop/N+1 up to `last`, which answers.
  auto chain = [](int last) {
    return [last](const ReceivedRequest& r) {
      int n = 0;
      if (r.target.starts_with("/hop/"))
        n = std::stoi(r.target.substr(5));
      if (n == last)
        return Reply::status(200, "OK", "[\"k" + std::to_string(n) + "\"]");
      return Reply::status(302, "Found", "",
                           {"Location: /hop/" + std::to_string(n + 1)});
    };
  };
  {
    HttpTestServer server(chain(9)); // nine redirects, ten requests
    auto keys = fetchKeys(runDeadline(), server.url(), kUserKey, kServerKey);
    ASSERT_TRUE(keys) << keys.error().text();
    EXPECT_THAT(*keys, ElementsAre("k9"));
    EXPECT_EQ(server.requests().size(), 10u);
  }
  {
    HttpTestServer server(chain(10));
    auto keys = fetchKeys(runDeadline(), server.url(), kUserKey, kServerKey);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().text(),
              "Get \"" + server.url() + "/hop/10\": stopped after 10 redirects");
    EXPECT_EQ(server.requests().size(), 10u);
  }
}

TEST_F(RedirectTest, NeverToOtherSchemes) {
  HttpTestServer server([](const ReceivedRequest&) {
    return Reply::status(301, "Moved", "", {"Location: file:///etc/passwd"});
  });
  auto keys = fetchKeys(runDeadline(), server.url(), kUserKey, kServerKey);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(),
            "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
}

TEST_F(RedirectTest, NeverFromHttpsToHttp) {
  // The keys travel in the query: an answer over TLS must not send them on
  // in clear text, whatever the code, however the scheme is written, and
  // however many https hops come first. The opposite way is fine.
  for (const char* program : {"openssl", "nghttpx"})
    if (!test::haveProgram(program))
      GTEST_SKIP() << program << " is not installed (scripts/bootstrap)";
  test::TestCertificates certs;
  std::string error;
  ASSERT_TRUE(test::makeCertificates(dir().string(), certs, error)) << error;
  set("SSL_CERT_FILE", certs.caFile);

  // Where the keys would go in clear text; it answers, so a followed
  // redirect would show as success.
  HttpTestServer plain([](const ReceivedRequest&) {
    return Reply::status(200, "OK", "[\"in clear text\"]");
  });
  const std::string plainKeys =
      "127.0.0.1:" + std::to_string(plain.port()) + kKeysTarget;
  struct Case {
    std::string start;    // "https" or "http": where the call goes first
    int status;           // of the https service's redirect of the call
    std::string location; // of that redirect
    bool followed;
  };
  const Case cases[] = {
      {"https", 301, "http://" + plainKeys, false},
      {"https", 302, "http://" + plainKeys, false},
      {"https", 303, "http://" + plainKeys, false},
      {"https", 307, "http://" + plainKeys, false},
      {"https", 308, "http://" + plainKeys, false},
      {"https", 302, "HTTP://" + plainKeys, false},
      // Another https hop first: still no way down.
      {"https", 302, "/second-hop", false},
      // Staying on https, and going up from http, are followed.
      {"https", 302, "/stay", true},
      {"http", 302, "/stay", true},
  };
  std::atomic<std::size_t> current{0};
  HttpTestServer service([&](const ReceivedRequest& r) {
    const Case& c = cases[current.load()];
    if (r.target == "/stay")
      return Reply::status(200, "OK", "[\"over tls\"]");
    if (r.target == "/second-hop")
      return Reply::status(302, "Found", "", {"Location: http://" + plainKeys});
    return Reply::status(c.status, "Moved", "", {"Location: " + c.location});
  });
  test::TlsFrontEnd front;
  ASSERT_TRUE(front.start(dir().string(), certs, service.port(),
                          "h2,http/1.1", error))
      << error;
  // The plain way in: an http service that sends every call to the https
  // one.
  HttpTestServer upgrade([&](const ReceivedRequest& r) {
    return Reply::status(302, "Found", "",
                         {"Location: " + front.url() + r.target});
  });

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string label = c.start + " " + std::to_string(c.status) + " " +
                              c.location;
    current = i;
    const std::size_t plainBefore = plain.requests().size();
    auto keys = fetchKeys(runDeadline(),
                          c.start == "https" ? front.url() : upgrade.url(),
                          kUserKey, kServerKey);
    EXPECT_EQ(plain.requests().size(), plainBefore) << label;
    if (c.followed) {
      ASSERT_TRUE(keys) << label << ": " << keys.error().text();
      EXPECT_THAT(*keys, ElementsAre("over tls")) << label;
      continue;
    }
    ASSERT_FALSE(keys) << label;
    const std::string shown = c.location.starts_with("HTTP:") ? "HTTP" : "http";
    EXPECT_EQ(keys.error().text(),
              "Get \"" + shown + "://127.0.0.1:" +
                  std::to_string(plain.port()) + kRedactedKeysPath +
                  "\": refusing to follow a redirect from https to http")
        << label;
  }
  EXPECT_THAT(plain.requests(), IsEmpty());
}

TEST_F(RedirectTest, CredentialsStayWithTheirHost) {
  HttpTestServer other([](const ReceivedRequest&) {
    return Reply::status(200, "OK", "[\"k\"]");
  });
  const std::string otherURL = other.url();
  HttpTestServer origin([&](const ReceivedRequest& r) {
    if (r.target.starts_with("/api/"))
      return Reply::status(307, "Temporary Redirect", "",
                           {"Location: /same-host"});
    if (r.target == "/same-host")
      return Reply::status(308, "Permanent Redirect", "",
                           {"Location: " + otherURL + "/abs"});
    return Reply::status(500, "Unexpected");
  });
  const std::string base =
      "http://user:pw@127.0.0.1:" + std::to_string(origin.port());
  auto keys = fetchKeys(runDeadline(), base, kUserKey, kServerKey);
  ASSERT_TRUE(keys) << keys.error().text();
  const auto onOrigin = origin.requests();
  ASSERT_EQ(onOrigin.size(), 2u);
  for (const auto& r : onOrigin)
    EXPECT_EQ(r.header("Authorization"), "Basic dXNlcjpwdw==") << r.target;
  const auto onOther = other.requests();
  ASSERT_EQ(onOther.size(), 1u);
  EXPECT_EQ(onOther[0].target, "/abs");
  EXPECT_THAT(onOther[0].headerValues("Authorization"), IsEmpty());
}

TEST_F(RedirectTest, ErrorsNameTheOriginalMethodAndTheFailingURL) {
  const int dead = test::closedPort();
  const std::string target =
      "http://127.0.0.1:" + std::to_string(dead) + "/gone?userKey=secret1";
  HttpTestServer server([&](const ReceivedRequest&) {
    return Reply::status(303, "See Other", "", {"Location: " + target});
  });
  auto done =
      registerServer(runDeadline(), server.url(), kUserKey, kServerKey, "n");
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().text(),
              StartsWith("Post \"http://127.0.0.1:" + std::to_string(dead) +
                         "/gone?userKey=***\": "));
}

TEST_F(RedirectTest, UnparsableLocationIsATransportError) {
  struct Case {
    std::string location;
    std::string shown;
    std::string cause;
  };
  const Case cases[] = {
      {"http://h/%zz", "http://h/%zz",
       "parse \"http://h/%zz\": invalid URL at offset 10"},
      {"http://u:secret@h/a b", "http://u:***@h/a b",
       "parse \"http://u:***@h/a b\": invalid URL at offset 19"},
      // A server's text of any length is cut, in both places.
      {"/" + std::string(500, 'a') + " b", "/" + std::string(191, 'a') + "...(cut)",
       "parse \"/" + std::string(191, 'a') + "...(cut)\": invalid URL at offset 501"},
  };
  for (const auto& c : cases) {
    HttpTestServer server([&](const ReceivedRequest&) {
      return Reply::status(302, "Found", "", {"Location: " + c.location});
    });
    auto keys = fetchKeys(runDeadline(), server.url(), kUserKey, kServerKey);
    ASSERT_FALSE(keys) << c.location;
    EXPECT_EQ(keys.error().text(),
              "Get \"" + server.url() + kRedactedKeysPath +
                  "\": failed to parse Location header \"" + c.shown +
                  "\": " + c.cause)
        << c.location;
    EXPECT_EQ(server.requests().size(), 1u) << c.location;
  }
}

TEST_F(RedirectTest, LocationsAreCheckedAsLibcurlReadsThem) {
  // Each Location resolves by RFC 3986 and is then checked, and called, on
  // libcurl's reading of the result. libcurl would take the start of the
  // path for a host after one slash or three, and call the live server
  // below: such a URL names no host and goes nowhere. Escapes in a host
  // are read as libcurl reads them, and the request goes there.
  HttpTestServer target([](const ReceivedRequest&) {
    return Reply::status(200, "OK", "[\"reached\"]");
  });
  const std::string hostAndPort =
      "127.0.0.1:" + std::to_string(target.port());
  struct Case {
    std::string location;
    std::string cause; // empty: followed to the target
  };
  const Case cases[] = {
      {"http:///" + hostAndPort + "/k", "no host in request URL"},
      {"http:/" + hostAndPort + "/k", "no host in request URL"},
      {"http://%20/k", "URL using bad/illegal format or missing URL"},
      {"http://[v7.abc]/k", "URL using bad/illegal format or missing URL"},
      {"http://%31%32%37.0.0.1:" + std::to_string(target.port()) + "/k", ""},
      {"http://127.1:" + std::to_string(target.port()) + "/k", ""},
  };
  for (const auto& c : cases) {
    HttpTestServer origin([&](const ReceivedRequest&) {
      return Reply::status(302, "Found", "", {"Location: " + c.location});
    });
    const std::size_t before = target.requests().size();
    auto keys = fetchKeys(runDeadline(), origin.url(), kUserKey, kServerKey);
    if (c.cause.empty()) {
      ASSERT_TRUE(keys) << c.location << ": " << keys.error().text();
      EXPECT_THAT(*keys, ElementsAre("reached")) << c.location;
      ASSERT_EQ(target.requests().size(), before + 1) << c.location;
      EXPECT_EQ(target.requests().back().target, "/k") << c.location;
      continue;
    }
    ASSERT_FALSE(keys) << c.location;
    EXPECT_EQ(keys.error().text(),
              "Get \"" + c.location + "\": " + c.cause)
        << c.location;
    EXPECT_EQ(target.requests().size(), before) << c.location;
  }
}

TEST_F(RedirectTest, RedirectWithoutLocationIsTheAnswer) {
  HttpTestServer server([](const ReceivedRequest&) {
    return Reply::status(307, "Temporary Redirect", "");
  });
  auto done =
      registerServer(runDeadline(), server.url(), kUserKey, kServerKey, "n");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "api request failed: 307 Temporary Redirect: 307 Temporary "
            "Redirect");
}

// -------------------------------------------------------------------- HTTPS

// A test server behind nghttpx, with a CA of its own made for the test.
class TlsTest : public CleanEnvTest {
protected:
  void SetUp() override {
    CleanEnvTest::SetUp();
    for (const char* program : {"openssl", "nghttpx"})
      if (!test::haveProgram(program))
        GTEST_SKIP() << program << " is not installed (scripts/bootstrap)";
    std::string error;
    ASSERT_TRUE(test::makeCertificates(dir().string(), certs_, error)) << error;
  }

  // Starts the backend with `handler` and nghttpx in front with `alpn`.
  void serve(test::Handler handler, const std::string& alpn) {
    backend_.emplace(std::move(handler));
    std::string error;
    ASSERT_TRUE(front_.start(dir().string(), certs_, backend_->port(), alpn,
                             error))
        << error;
  }

  // The keys call and the register call through nghttpx.
  auto fetchThroughFront() const {
    return fetchKeys(runDeadline(), front_.url(), kUserKey, kServerKey);
  }
  auto registerThroughFront() const {
    return registerServer(runDeadline(), front_.url(), kUserKey, kServerKey,
                          "n");
  }

  test::TestCertificates certs_;
  std::optional<HttpTestServer> backend_;
  test::TlsFrontEnd front_;
};

TEST_F(TlsTest, TrustsTheCertificateFileOfSSL_CERT_FILE) {
  serve([](const ReceivedRequest& r) {
    return Reply::status(200, "OK", "[\"via " + r.header("Via") + "\"]");
  }, "h2,http/1.1");
  set("SSL_CERT_FILE", certs_.caFile);
  auto keys = fetchThroughFront();
  ASSERT_TRUE(keys) << keys.error().text();
  // nghttpx tells the backend which protocol the client spoke.
  EXPECT_THAT(*keys, ElementsAre("via 2 nghttpx"));
}

TEST_F(TlsTest, TrustsTheCertificateDirectoryOfSSL_CERT_DIR) {
  serve([](const ReceivedRequest&) { return Reply::status(200, "OK", "[]"); },
        "h2,http/1.1");
  set("SSL_CERT_DIR", certs_.caDir);
  auto keys = fetchThroughFront();
  EXPECT_TRUE(keys) << keys.error().text();
}

TEST_F(TlsTest, RejectsAnUnknownAuthority) {
  serve([](const ReceivedRequest&) { return Reply::status(200, "OK", "[]"); },
        "h2,http/1.1");
  auto keys = fetchThroughFront();
  ASSERT_FALSE(keys);
  EXPECT_THAT(keys.error().text(),
              StartsWith("Get \"" + front_.url() + kRedactedKeysPath + "\": "));
  EXPECT_THAT(keys.error().text(), HasSubstr("certificate"));
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(TlsTest, SpeaksHttp11WhenThatIsAllTheServerOffers) {
  serve([](const ReceivedRequest& r) {
    if (r.target.starts_with("/api/Sync/servers"))
      return Reply::status(403, "Forbidden", "  no such account \n");
    return Reply::status(200, "OK", "[\"via " + r.header("Via") + "\"]");
  }, "http/1.1");
  set("SSL_CERT_FILE", certs_.caFile);
  auto keys = fetchThroughFront();
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_THAT(*keys, ElementsAre("via 1.1 nghttpx"));
  auto done = registerThroughFront();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "api request failed: 403 Forbidden: no such account");
}

TEST_F(TlsTest, Http2AnswersCarryTheStandardReasonPhrase) {
  serve([](const ReceivedRequest& r) {
    if (r.target.starts_with("/api/Sync/servers"))
      return Reply::raw("HTTP/1.1 418 Short And Stout\r\nContent-Length: "
                        "0\r\nConnection: close\r\n\r\n");
    return Reply::raw("HTTP/1.1 403 Go Away\r\nContent-Length: 6\r\n"
                      "Connection: close\r\n\r\ndenied");
  }, "h2,http/1.1");
  set("SSL_CERT_FILE", certs_.caFile);
  auto keys = fetchThroughFront();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "api request failed: 403 Forbidden: denied");
  auto done = registerThroughFront();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "api request failed: 418 I'm a teapot: 418 I'm a teapot");
}

TEST_F(TlsTest, Http2StopsAtTheHeadOrTheEndOfTheValue) {
  // Neither answer ever ends; both calls must still return at once.
  serve([](const ReceivedRequest& r) {
    if (r.target.starts_with("/api/Sync/servers"))
      return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{")
          .hold();
    return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"
                      "Content-Type: application/json\r\n\r\n[\"k\"] ")
        .hold();
  }, "h2,http/1.1");
  set("SSL_CERT_FILE", certs_.caFile);
  auto done = registerThroughFront();
  EXPECT_TRUE(done) << done.error().text();
  auto keys = fetchThroughFront();
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_THAT(*keys, ElementsAre("k"));
  const auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"userKey":"AbCd1234","serverKey":"Zx9-_.~q","name":"n"})");
  EXPECT_EQ(requests[0].headerValues("Content-Type"),
            std::vector<std::string>{"application/json"});
}

// -------------------------------------------------------- system trust store

// With no trust settings the transport reads the system's trust store from
// libcurl's default hashed directory alone and leaves out its default bundle
// file (systemDirectoryHoldsTheBundle in http_client.cpp). That trusts the
// same authorities only where every certificate of the bundle is also in the
// directory, filed under its subject hash: the tests below check that, with
// the lookup that OpenSSL does in a handshake.

template <auto Free> struct Freer {
  template <typename T> void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX_free>>;
struct CertStackFreer {
  void operator()(STACK_OF(X509) * certs) const {
    sk_X509_pop_free(certs, X509_free);
  }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFreer>;

struct DirectoryLookup {
  std::size_t certificates = 0;     // in the bundle
  std::vector<std::string> missing; // subjects of those the lookup missed
};

// Looks every certificate of the PEM file `bundle` up in the hashed
// directory `directory` as a handshake does: by its subject, through
// OpenSSL's hash_dir lookup (which opens <subject hash>.0, .1, ...), and
// takes it as found when an identical certificate comes back.
std::optional<DirectoryLookup> lookUpBundleInDirectory(
    const std::string& bundle, const std::string& directory,
    std::string& error) {
  ERR_clear_error();
  StorePtr store(X509_STORE_new());
  X509_LOOKUP* lookup =
      store ? X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir())
            : nullptr;
  if (lookup == nullptr ||
      X509_LOOKUP_add_dir(lookup, directory.c_str(), X509_FILETYPE_PEM) != 1) {
    error = "cannot set up a lookup in " + directory;
    return std::nullopt;
  }
  BioPtr in(BIO_new_file(bundle.c_str(), "r"));
  if (!in) {
    error = "cannot open " + bundle;
    return std::nullopt;
  }
  DirectoryLookup result;
  while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
    ++result.certificates;
    X509_NAME* subject = X509_get_subject_name(cert.get());
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx ||
        X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, nullptr) != 1) {
      error = "cannot make a store context";
      return std::nullopt;
    }
    const CertStackPtr found(X509_STORE_CTX_get1_certs(ctx.get(), subject));
    bool same = false;
    for (int i = 0; found && i < sk_X509_num(found.get()); ++i)
      same = same || X509_cmp(sk_X509_value(found.get(), i), cert.get()) == 0;
    if (!same) {
      char name[256] = {};
      X509_NAME_oneline(subject, name, sizeof name);
      result.missing.emplace_back(name);
    }
    ERR_clear_error(); // a lookup that finds nothing leaves an error behind
  }
  // The reading ends with "no start line" at the end of the file; any other
  // error means a certificate that could not be read.
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    char text[256] = {};
    ERR_error_string_n(last, text, sizeof text);
    error = "cannot read certificate " +
            std::to_string(result.certificates + 1) + " of " + bundle + ": " +
            text;
    return std::nullopt;
  }
  ERR_clear_error();
  return result;
}

// libcurl's TLS library and its default bundle file and hashed directory,
// as a fresh handle reports them.
struct TrustDefaults {
  std::string tlsLibrary;
  std::string bundle;
  std::string directory;
};

TrustDefaults libcurlTrustDefaults() {
  TrustDefaults out;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info != nullptr && info->ssl_version != nullptr)
    out.tlsLibrary = info->ssl_version;
  CURL* curl = curl_easy_init();
  if (curl == nullptr)
    return out;
  char* value = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &value) == CURLE_OK &&
      value != nullptr)
    out.bundle = value;
  value = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &value) == CURLE_OK &&
      value != nullptr)
    out.directory = value;
  curl_easy_cleanup(curl);
  return out;
}

TEST(SystemTrustStore, HashedDirectoryHoldsEveryCertificateOfTheBundle) {
  namespace fs = std::filesystem;
  const TrustDefaults defaults = libcurlTrustDefaults();
  // Where these do not hold, the transport keeps libcurl's defaults as they
  // are, and there is nothing to check.
  if (!defaults.tlsLibrary.starts_with("OpenSSL/"))
    GTEST_SKIP() << "libcurl uses " << defaults.tlsLibrary
                 << ", not OpenSSL";
  std::error_code ec;
  if (defaults.directory.empty() || !fs::is_directory(defaults.directory, ec))
    GTEST_SKIP() << "libcurl's default hashed directory \""
                 << defaults.directory << "\" is not there";
  if (defaults.bundle.empty() || !fs::is_regular_file(defaults.bundle, ec))
    GTEST_SKIP() << "libcurl's default bundle file \"" << defaults.bundle
                 << "\" is not there";

  std::string error;
  const auto lookup =
      lookUpBundleInDirectory(defaults.bundle, defaults.directory, error);
  ASSERT_TRUE(lookup) << error;
  // For bench/run, which shows these beside the trust store timings.
  RecordProperty("bundle_certificates", static_cast<int>(lookup->certificates));
  RecordProperty("bundle_bytes",
                 static_cast<int>(fs::file_size(defaults.bundle, ec)));
  RecordProperty("missing_from_directory",
                 static_cast<int>(lookup->missing.size()));
  EXPECT_GT(lookup->certificates, 0u) << defaults.bundle;
  EXPECT_THAT(lookup->missing, IsEmpty())
      << "certificates of " << defaults.bundle
      << " that OpenSSL does not find in " << defaults.directory;
}

TEST_F(TlsTest, DirectoryLookupAgreesWithTheHandshake) {
  // The check above is only as good as its lookup. Here it looks the test
  // CA up in a directory where it is filed under its subject hash and in
  // one where it is filed under another name, and a real handshake through
  // each directory must succeed exactly where the lookup finds it.
  const std::string misfiled = (dir() / "misfiled.d").string();
  std::filesystem::create_directories(misfiled);
  std::filesystem::copy_file(certs_.caFile, misfiled + "/00000000.0");
  serve([](const ReceivedRequest&) { return Reply::status(200, "OK", "[]"); },
        "h2,http/1.1");
  struct Case {
    std::string directory;
    bool found;
  };
  const Case cases[] = {{certs_.caDir, true}, {misfiled, false}};
  for (const auto& c : cases) {
    std::string error;
    const auto lookup = lookUpBundleInDirectory(certs_.caFile, c.directory,
                                                error);
    ASSERT_TRUE(lookup) << c.directory << ": " << error;
    EXPECT_EQ(lookup->certificates, 1u) << c.directory;
    EXPECT_EQ(lookup->missing.empty(), c.found) << c.directory;

    ScopedEnv trust("SSL_CERT_DIR", c.directory.c_str());
    auto keys = fetchThroughFront();
    if (c.found) {
      EXPECT_TRUE(keys) << c.directory << ": " << keys.error().text();
    } else {
      ASSERT_FALSE(keys) << c.directory;
      EXPECT_THAT(keys.error().text(), HasSubstr("certificate"))
          << c.directory;
    }
  }
}

// ------------------------------------------------------------------ proxies

class ProxyTest : public CleanEnvTest {
protected:
  void SetUp() override {
    CleanEnvTest::SetUp();
    if (!test::haveProgram("tinyproxy"))
      GTEST_SKIP() << "tinyproxy is not installed (scripts/bootstrap)";
    std::string error;
    ASSERT_TRUE(proxy_.start(dir().string(), error)) << error;
    dead_ = "http://127.0.0.1:" + std::to_string(test::closedPort());
  }

  // Fetches the keys from `base`, whose server is one that echoVia answers,
  // and holds that the request went through tinyproxy or, when `viaProxy`
  // is false, straight to the origin.
  void expectRoute(const std::string& base, bool viaProxy,
                   const std::string& label) {
    auto keys = fetchKeys(runDeadline(), base, kUserKey, kServerKey);
    ASSERT_TRUE(keys) << label << ": " << keys.error().text();
    ASSERT_EQ(keys->size(), 1u) << label;
    if (viaProxy)
      EXPECT_THAT(keys->front(), StartsWith("1.1 tinyproxy")) << label;
    else
      EXPECT_EQ(keys->front(), "direct") << label;
  }

  test::ForwardProxy proxy_;
  std::string dead_; // a proxy address where nothing listens
};

// The origin answers with the Via header it saw, which tinyproxy sets.
Reply echoVia(const ReceivedRequest& r) {
  const std::string via = r.header("Via");
  return Reply::status(200, "OK",
                       "[\"" + (via.empty() ? "direct" : via) + "\"]");
}

TEST_F(ProxyTest, HttpProxyVariablesUpperCaseFirst) {
  HttpTestServer origin(echoVia);
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool viaProxy; // false: straight to the origin
  };
  const std::string good = proxy_.url();
  const Case cases[] = {
      {{{"HTTP_PROXY", good}}, true},
      {{{"http_proxy", good}}, true},
      {{{"HTTP_PROXY", good}, {"http_proxy", dead_}}, true},
      {{{"HTTP_PROXY", ""}, {"http_proxy", good}}, true},
      // Host and port without a scheme.
      {{{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy_.port())}}, true},
      // Variables that are not for http URLs.
      {{{"ALL_PROXY", dead_}, {"all_proxy", dead_}}, false},
      {{{"HTTPS_PROXY", dead_}, {"https_proxy", dead_}}, false},
      // Exceptions.
      {{{"HTTP_PROXY", dead_}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"HTTP_PROXY", dead_}, {"no_proxy", "example.com,127.0.0.1"}}, false},
      {{{"HTTP_PROXY", dead_}, {"NO_PROXY", "*"}}, false},
      {{{"HTTP_PROXY", good}, {"NO_PROXY", "example.com"},
        {"no_proxy", "127.0.0.1"}},
       true},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::string label;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
      label += name + "=" + value + " ";
    }
    expectRoute(origin.url(), c.viaProxy, label);
  }
}

TEST_F(ProxyTest, NoProxyAsPeopleWriteIt) {
  // Forms of NO_PROXY that libcurl's own matching gets wrong (ports,
  // white space between entries, "*." prefixes) or where a name must not
  // match an address by its text. Where the request is to go around the
  // proxy, the proxy is one that is down.
  HttpTestServer origin(echoVia);
  const int port = origin.port();
  const std::string byAddress = origin.url();
  const std::string byName = "http://LocalHost:" + std::to_string(port);
  const std::string otherPort = std::to_string(port == 65535 ? 1 : port + 1);
  struct Case {
    std::string base;
    std::string noProxy;
    bool viaProxy;
  };
  const Case cases[] = {
      {byAddress, "127.0.0.1:" + std::to_string(port), false},
      {byAddress, "127.0.0.1:" + otherPort, true},
      {byAddress, "example.com 127.0.0.0/8", false},
      {byAddress, "example.com, ::1 ,, 127.0.0.1", false},
      {byAddress, ".0.0.1, 127.1, localhost, 10.0.0.0/8, [::1]", true},
      {byName, "*.localhost", false},
      {byName, "localhost:" + std::to_string(port), false},
      {byName, "localhost:" + otherPort, true},
      {byName, "127.0.0.1", true},
      // The host as libcurl reads it and calls it, which is not as written:
      // escapes decoded, an IPv4 address in four parts.
      {"http://%6c%6f%63%61%6c%68%6f%73%74:" + std::to_string(port),
       "localhost", false},
      {"http://%6c%6f%63%61%6c%68%6f%73%74:" + std::to_string(port),
       "127.0.0.1", true},
      {"http://127.1:" + std::to_string(port), "127.0.0.1", false},
      {"http://127.1:" + std::to_string(port), "127.1", true},
  };
  for (const auto& c : cases) {
    const std::string label = c.base + " NO_PROXY=" + c.noProxy;
    ScopedEnv proxy("HTTP_PROXY",
                    (c.viaProxy ? proxy_.url() : dead_).c_str());
    ScopedEnv exceptions("NO_PROXY", c.noProxy.c_str());
    expectRoute(c.base, c.viaProxy, label);
  }
}

TEST_F(ProxyTest, ProxyThatIsDownIsATransportError) {
  HttpTestServer origin(echoVia);
  set("HTTP_PROXY", dead_);
  auto keys = fetchKeys(runDeadline(), origin.url(), kUserKey, kServerKey);
  ASSERT_FALSE(keys);
  EXPECT_THAT(keys.error().text(),
              StartsWith("Get \"" + origin.url() + kRedactedKeysPath + "\": "));
  EXPECT_TRUE(origin.requests().empty());
}

TEST_F(ProxyTest, HttpsGoesThroughConnect) {
  if (!test::haveProgram("openssl") || !test::haveProgram("nghttpx"))
    GTEST_SKIP() << "openssl or nghttpx is not installed (scripts/bootstrap)";
  test::TestCertificates certs;
  std::string error;
  ASSERT_TRUE(test::makeCertificates(dir().string(), certs, error)) << error;
  HttpTestServer origin([](const ReceivedRequest& r) {
    if (r.target.starts_with("/api/Sync/servers"))
      return Reply::status(500, "Internal Server Error", "broken");
    return Reply::status(200, "OK", "[\"k\"]");
  });
  test::TlsFrontEnd front;
  ASSERT_TRUE(front.start(dir().string(), certs, origin.port(), "http/1.1",
                          error))
      << error;
  set("SSL_CERT_FILE", certs.caFile);
  const std::string connectLine =
      "CONNECT 127.0.0.1:" + std::to_string(front.port());

  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool viaProxy;
  };
  const std::string good = proxy_.url();
  const Case cases[] = {
      {{{"HTTPS_PROXY", good}}, true},
      {{{"HTTPS_PROXY", good}, {"https_proxy", dead_}}, true},
      {{{"https_proxy", good}}, true},
      {{{"HTTP_PROXY", dead_}, {"ALL_PROXY", dead_}}, false},
      {{{"HTTPS_PROXY", dead_}, {"NO_PROXY", "localhost,127.0.0.1"}}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::string label;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
      label += name + "=" + value + " ";
    }
    const std::size_t before = test::readFile(proxy_.logFile()).size();
    auto keys = fetchKeys(runDeadline(), front.url(), kUserKey, kServerKey);
    ASSERT_TRUE(keys) << label << ": " << keys.error().text();
    EXPECT_THAT(*keys, ElementsAre("k")) << label;
    // The proxy's own "200 Connection established" is no answer of the
    // service: a register that gets a 500 must fail.
    auto done =
        registerServer(runDeadline(), front.url(), kUserKey, kServerKey, "n");
    ASSERT_FALSE(done) << label;
    EXPECT_EQ(done.error().text(),
              "api request failed: 500 Internal Server Error: broken")
        << label;
    const std::string log = test::readFile(proxy_.logFile()).substr(before);
    if (c.viaProxy)
      EXPECT_THAT(log, HasSubstr(connectLine)) << label;
    else
      EXPECT_THAT(log, Not(HasSubstr(connectLine))) << label;
  }
}

TEST_F(ProxyTest, RedirectsChooseTheProxyPerRequest) {
  // The first request goes through the proxy, the redirect around it: by
  // the host libcurl reads in the Location, however it is written there.
  HttpTestServer direct(echoVia);
  const std::string port = std::to_string(direct.port());
  const std::string locations[] = {
      "http://localhost:" + port + "/x",
      "http://%6c%6f%63%61%6c%68%6f%73%74:" + port + "/x",
  };
  set("HTTP_PROXY", proxy_.url());
  set("NO_PROXY", "localhost");
  for (const auto& location : locations) {
    HttpTestServer proxied([&](const ReceivedRequest& r) {
      if (r.header("Via").empty())
        return Reply::status(500, "Not Proxied");
      return Reply::status(302, "Found", "", {"Location: " + location});
    });
    auto keys = fetchKeys(runDeadline(), proxied.url(), kUserKey, kServerKey);
    ASSERT_TRUE(keys) << location << ": " << keys.error().text();
    EXPECT_THAT(*keys, ElementsAre("direct")) << location;
  }
}

} // namespace
} // namespace haldrin
