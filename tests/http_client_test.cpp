// The transport under the key service client, against real components:
// redirects of every kind, HTTPS with a test CA over HTTP/1.1 and HTTP/2
// (nghttpx), and a forward proxy (tinyproxy) chosen by the environment.
#include "http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api_client.h"
#include "client_test_keys.h"
#include "external_servers.h"
#include "http_test_server.h"
#include "test_util.h"

namespace haldrin {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::ReceivedRequest;
using test::Reply;
using test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using test::kRedactedKeysPath;
using test::kServerKey;
using test::kUserKey;
using test::soon;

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
    auto exchange = sendRequest(soon(), request,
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
    auto done = registerServer(soon(), server.url(), kUserKey, kServerKey,
                               "name");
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
    auto keys = fetchKeys(soon(), server.url(), kUserKey, kServerKey);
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
    auto keys = fetchKeys(soon(), server.url(), kUserKey, kServerKey);
    ASSERT_TRUE(keys) << keys.error().text();
    EXPECT_THAT(*keys, ElementsAre("k9"));
    EXPECT_EQ(server.requests().size(), 10u);
  }
  {
    HttpTestServer server(chain(10));
    auto keys = fetchKeys(soon(), server.url(), kUserKey, kServerKey);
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
  auto keys = fetchKeys(soon(), server.url(), kUserKey, kServerKey);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(),
            "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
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
  auto keys = fetchKeys(soon(), base, kUserKey, kServerKey);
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
  auto done = registerServer(soon(), server.url(), kUserKey, kServerKey, "n");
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
  };
  for (const auto& c : cases) {
    HttpTestServer server([&](const ReceivedRequest&) {
      return Reply::status(302, "Found", "", {"Location: " + c.location});
    });
    auto keys = fetchKeys(soon(), server.url(), kUserKey, kServerKey);
    ASSERT_FALSE(keys) << c.location;
    EXPECT_EQ(keys.error().text(),
              "Get \"" + server.url() + kRedactedKeysPath +
                  "\": failed to parse Location header \"" + c.shown +
                  "\": " + c.cause)
        << c.location;
    EXPECT_EQ(server.requests().size(), 1u) << c.location;
  }
}

TEST_F(RedirectTest, RedirectWithoutLocationIsTheAnswer) {
  HttpTestServer server([](const ReceivedRequest&) {
    return Reply::status(307, "Temporary Redirect", "");
  });
  auto done = registerServer(soon(), server.url(), kUserKey, kServerKey, "n");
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

  test::TestCertificates certs_;
  std::optional<HttpTestServer> backend_;
  test::TlsFrontEnd front_;
};

TEST_F(TlsTest, TrustsTheCertificateFileOfSSL_CERT_FILE) {
  serve([](const ReceivedRequest& r) {
    return Reply::status(200, "OK", "[\"via " + r.header("Via") + "\"]");
  }, "h2,http/1.1");
  set("SSL_CERT_FILE", certs_.caFile);
  auto keys = fetchKeys(soon(), front_.url(), kUserKey, kServerKey);
  ASSERT_TRUE(keys) << keys.error().text();
  // nghttpx tells the backend which protocol the client spoke.
  EXPECT_THAT(*keys, ElementsAre("via 2 nghttpx"));
}

TEST_F(TlsTest, TrustsTheCertificateDirectoryOfSSL_CERT_DIR) {
  serve([](const ReceivedRequest&) { return Reply::status(200, "OK", "[]"); },
        "h2,http/1.1");
  set("SSL_CERT_DIR", certs_.caDir);
  auto keys = fetchKeys(soon(), front_.url(), kUserKey, kServerKey);
  EXPECT_TRUE(keys) << keys.error().text();
}

TEST_F(TlsTest, RejectsAnUnknownAuthority) {
  serve([](const ReceivedRequest&) { return Reply::status(200, "OK", "[]"); },
        "h2,http/1.1");
  auto keys = fetchKeys(soon(), front_.url(), kUserKey, kServerKey);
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
  auto keys = fetchKeys(soon(), front_.url(), kUserKey, kServerKey);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_THAT(*keys, ElementsAre("via 1.1 nghttpx"));
  auto done = registerServer(soon(), front_.url(), kUserKey, kServerKey, "n");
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
  auto keys = fetchKeys(soon(), front_.url(), kUserKey, kServerKey);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "api request failed: 403 Forbidden: denied");
  auto done = registerServer(soon(), front_.url(), kUserKey, kServerKey, "n");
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
  auto done = registerServer(soon(), front_.url(), kUserKey, kServerKey, "n");
  EXPECT_TRUE(done) << done.error().text();
  auto keys = fetchKeys(soon(), front_.url(), kUserKey, kServerKey);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_THAT(*keys, ElementsAre("k"));
  const auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"userKey":"AbCd1234","serverKey":"Zx9-_.~q","name":"n"})");
  EXPECT_EQ(requests[0].headerValues("Content-Type"),
            std::vector<std::string>{"application/json"});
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
    auto keys = fetchKeys(soon(), origin.url(), kUserKey, kServerKey);
    ASSERT_TRUE(keys) << label << ": " << keys.error().text();
    ASSERT_EQ(keys->size(), 1u) << label;
    if (c.viaProxy)
      EXPECT_THAT(keys->front(), StartsWith("1.1 tinyproxy")) << label;
    else
      EXPECT_EQ(keys->front(), "direct") << label;
  }
}

TEST_F(ProxyTest, ProxyThatIsDownIsATransportError) {
  HttpTestServer origin(echoVia);
  set("HTTP_PROXY", dead_);
  auto keys = fetchKeys(soon(), origin.url(), kUserKey, kServerKey);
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
    auto keys = fetchKeys(soon(), front.url(), kUserKey, kServerKey);
    ASSERT_TRUE(keys) << label << ": " << keys.error().text();
    EXPECT_THAT(*keys, ElementsAre("k")) << label;
    // The proxy's own "200 Connection established" is no answer of the
    // service: a register that gets a 500 must fail.
    auto done = registerServer(soon(), front.url(), kUserKey, kServerKey, "n");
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
  HttpTestServer direct(echoVia);
  const std::string directURL =
      "http://localhost:" + std::to_string(direct.port());
  HttpTestServer proxied([&](const ReceivedRequest& r) {
    if (r.header("Via").empty())
      return Reply::status(500, "Not Proxied");
    return Reply::status(302, "Found", "", {"Location: " + directURL + "/x"});
  });
  set("HTTP_PROXY", proxy_.url());
  set("NO_PROXY", "localhost");
  auto keys = fetchKeys(soon(), proxied.url(), kUserKey, kServerKey);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_THAT(*keys, ElementsAre("direct"));
}

} // namespace
} // namespace haldrin
