// The local key service that the demo and the end-to-end tests rely on,
// exercised as a separate process over real HTTP and HTTPS.
#include "dev_service_process.h"
#include "http_request.h"
#include "test_util.h"
#include "url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace haldrin::test {
namespace {

using nlohmann::json;

using Answer = HttpAnswer;

// Selects the Content-Type header that request() sends. None maps to an empty type string.
enum class Body { None, Json, Text };

// Sends one request through httpRequest. A refusal by the service shows in `status` and `body`,
// while a failed exchange, such as an untrusted certificate, shows in `error`.
Answer request(const std::string& method, const std::string& url,
               Body kind = Body::None, const std::string& body = "",
               const std::string& caFile = "") {
  // The kind sets only the header and the body passes through unchanged, so a test can send valid
  // JSON labelled text/plain and expect a 415.
  const char* type = kind == Body::Json   ? "application/json"
                     : kind == Body::Text ? "text/plain"
                                          : "";
  return httpRequest(method, url, body, type, caFile);
}

// Builds a registration through the JSON library, so a control character in a key is escaped: the
// tab in "SERV\tR01" arrives as valid JSON and reaches the key checks instead of failing as
// malformed. The name is fixed to "web", which the state check in the first test expects.
std::string registerBody(const std::string& userKey,
                         const std::string& serverKey) {
  return json{{"userKey", userKey}, {"serverKey", serverKey}, {"name", "web"}}
      .dump();
}

// `base` must end in "/", as DevServiceProcess::url() does, because the path is appended directly.
std::string keysUrl(const std::string& base, const std::string& userKey,
                    const std::string& serverKey) {
  return base + "api/Sync/keys?" + encodeKeysQuery(userKey, serverKey);
}

class DevServiceTest : public TempDirTest {
protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and GoogleTest then leaves out the test body, so no test tries
    // to spawn an empty path. TearDown still runs after a skip, so the base fixture's must cope
    // with its SetUp not having run.
    if (program().empty())
      GTEST_SKIP() << test::kDevServiceNotBuilt;
    TempDirTest::SetUp();
  }

  std::string program() const { return test::devServicePath(); }
};

// The steps build on one another in a single service: register, be refused, authorize, then read
// keys. Moving the authorize call up would break the 403 checks before it.
TEST_F(DevServiceTest, ServesAccountKeysOnlyToAuthorizedServersOfTheAccount) {
  DevServiceProcess service(program());
  // Stops here with the start-up error as the message; with an empty URL the requests below would
  // fail for a less clear reason.
  ASSERT_EQ(service.error(), "");
  const std::string base = service.url();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;

  auto answer = request("POST", base + "api/Sync/servers", Body::Json,
                        registerBody("USER0001", "SERVER01"));
  ASSERT_EQ(answer.error, "");
  EXPECT_EQ(answer.status, 200);

  // Registered but not authorized has its own text, distinct from the "unknown server" answer for
  // a pair that does not match.
  answer = request("GET", keysUrl(base, "USER0001", "SERVER01"));
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, "server is not authorized yet\n");
  // Another account's user key, or a server key never registered, is
  // refused the same way whether or not the server is authorized.
  for (const auto& [user, server] :
       {std::pair{"USER0002", "SERVER01"}, std::pair{"USER0001", "SERVER02"}}) {
    answer = request("GET", keysUrl(base, user, server));
    EXPECT_EQ(answer.status, 403) << user << " " << server;
    EXPECT_EQ(answer.body, "unknown server\n");
  }
  // A query without userKey is a bad request (400), not an unknown server (403).
  EXPECT_EQ(request("GET", base + "api/Sync/keys?serverKey=SERVER01").status,
            400);

  // Authorizing needs an earlier registration and does not create one: the state check at the end
  // still lists SERVER01 alone.
  EXPECT_EQ(request("POST", base + "admin/servers/SERVER02/authorize").status,
            404);
  answer = request("POST", base + "admin/servers/SERVER01/authorize");
  EXPECT_EQ(answer.status, 200);

  answer = request("GET", keysUrl(base, "USER0001", "SERVER01"));
  EXPECT_EQ(answer.status, 200);
  // An account without keys is a successful empty list, so a client can tell it from a refusal.
  EXPECT_EQ(answer.body, "[]");
  answer = request("GET", keysUrl(base, "USER0002", "SERVER01"));
  EXPECT_EQ(answer.status, 403);

  // Pasted lines: trimmed, blank lines and keys already held skipped.
  answer = request("POST", base + "admin/accounts/USER0001/keys", Body::Text,
                   "ssh-ed25519 AAAA one\n\n  ssh-rsa BBBB two \r\n"
                   "ssh-ed25519 AAAA one");
  EXPECT_EQ(answer.status, 200);
  // USER0002 has no server, so its keys are checked through admin/state at the end.
  request("POST", base + "admin/accounts/USER0002/keys", Body::Text,
          "ssh-ed25519 CCCC other-account\n");
  // One new key and one already held: BBBB keeps its place and DDDD goes last, giving AAAA, BBBB,
  // DDDD. The comparison below depends on that order.
  request("POST", base + "admin/accounts/USER0001/keys", Body::Text,
          "ssh-ed25519 DDDD three\nssh-rsa BBBB two\n");

  answer = request("GET", keysUrl(base, "USER0001", "SERVER01"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json::parse(answer.body),
            json({"ssh-ed25519 AAAA one", "ssh-rsa BBBB two",
                  "ssh-ed25519 DDDD three"}));

  // Replacing sets the list verbatim, so a test can serve blanks, repeats
  // and padded keys.
  answer = request("PUT", base + "admin/accounts/USER0001/keys", Body::Json,
                   R"([" k1 ","","k1"])");
  EXPECT_EQ(answer.status, 200);
  answer = request("GET", keysUrl(base, "USER0001", "SERVER01"));
  EXPECT_EQ(answer.body, R"([" k1 ","","k1"])");
  // One element that is not a string is enough to have the list refused.
  EXPECT_EQ(request("PUT", base + "admin/accounts/USER0001/keys", Body::Json,
                    R"(["k1",2])")
                .status,
            400);

  // With exceptions turned off, a body that is not JSON gives a discarded value, which the
  // is_object check reports as a plain test failure. That check has to come before the indexing,
  // which throws on a value that is not an object.
  const json state = json::parse(
      request("GET", base + "admin/state").body, nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["servers"],
            json::parse(R"([{"serverKey":"SERVER01","userKey":"USER0001",
                             "name":"web","authorized":true}])"));
  EXPECT_EQ(state["accounts"]["USER0002"],
            json({"ssh-ed25519 CCCC other-account"}));
}

// Revoking a key is what the owner does when a key must stop working: the
// next keys answer no longer lists it, and nothing else changes.
TEST_F(DevServiceTest, RevokedKeysLeaveTheAccountOnly) {
  // With --authorize-all a registration is enough, so this test makes no authorize call before
  // reading keys.
  DevServiceProcess service(program(), {"--authorize-all"});
  ASSERT_EQ(service.error(), "");
  const std::string base = service.url();
  ASSERT_EQ(request("POST", base + "api/Sync/servers", Body::Json,
                    registerBody("USER0001", "SERVER01"))
                .status,
            200);
  request("POST", base + "admin/accounts/USER0001/keys", Body::Text,
          "ssh-ed25519 AAAA one\nssh-rsa BBBB two\nssh-ed25519 CCCC three\n");
  request("POST", base + "admin/accounts/USER0002/keys", Body::Text,
          "ssh-rsa BBBB two\n");

  struct Case {
    const char* name;
    std::string userKey;
    std::string body;
    long status;
    json answer; // the account's keys afterwards (or the error text)
    json served; // what USER0001's server is served afterwards
  };
  // The cases run in order against one service and each starts from what the last one left. The
  // first removes BBBB, so the second finds nothing to remove and still gets 200, and the last
  // empties the account. Reordering them changes the expected lists.
  const Case cases[] = {
      {"one key, padded, among lines it does not hold", "USER0001",
       "  ssh-rsa BBBB two \r\n\nssh-rsa ZZZZ never\n", 200,
       json({"ssh-ed25519 AAAA one", "ssh-ed25519 CCCC three"}),
       json({"ssh-ed25519 AAAA one", "ssh-ed25519 CCCC three"})},
      {"a key it no longer holds", "USER0001", "ssh-rsa BBBB two", 200,
       json({"ssh-ed25519 AAAA one", "ssh-ed25519 CCCC three"}),
       json({"ssh-ed25519 AAAA one", "ssh-ed25519 CCCC three"})},
      {"an account that does not exist is not made", "USER0009",
       "ssh-rsa BBBB two\n", 200, json::array(),
       json({"ssh-ed25519 AAAA one", "ssh-ed25519 CCCC three"})},
      {"a malformed user key", "USER01", "ssh-ed25519 AAAA one\n", 400,
       "userKey must be exactly 8 characters\n",
       json({"ssh-ed25519 AAAA one", "ssh-ed25519 CCCC three"})},
      {"every key left", "USER0001",
       "ssh-ed25519 CCCC three\nssh-ed25519 AAAA one\n", 200, json::array(),
       json::array()},
  };
  for (const Case& c : cases) {
    const Answer answer =
        request("POST", base + "admin/accounts/" + c.userKey + "/keys/revoke",
                Body::Text, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    // A refusal is plain text, so a string in `answer` is compared with the raw body; lists are
    // compared as parsed JSON.
    if (c.answer.is_string())
      EXPECT_EQ(answer.body, c.answer.get<std::string>()) << c.name;
    else
      EXPECT_EQ(json::parse(answer.body, nullptr, false), c.answer) << c.name;
    // Reads the list as a registered server would, right after the revocation, to show that the
    // change reaches the next keys answer.
    const Answer served = request("GET", keysUrl(base, "USER0001", "SERVER01"));
    EXPECT_EQ(json::parse(served.body, nullptr, false), c.served) << c.name;
  }
  // Another account's copy of a revoked key stays.
  const json state = json::parse(request("GET", base + "admin/state").body,
                                 nullptr, false);
  EXPECT_EQ(state["accounts"]["USER0002"], json({"ssh-rsa BBBB two"}));
  // The revoke answer for USER0009 was an empty list, which cannot show whether an account was
  // created; the state can.
  EXPECT_FALSE(state["accounts"].contains("USER0009"));
}

TEST_F(DevServiceTest, RejectsMalformedRegistrationsAndStoresNothing) {
  DevServiceProcess service(program());
  ASSERT_EQ(service.error(), "");
  struct Case {
    Body kind;
    std::string body;
    long status;
    std::string text;
  };
  // Most bodies break one rule, so the expected text shows which check refused them. "USER001" has
  // 7 characters and "SERVER012" has 9, while "USER 001" and "SERV\tR01" have exactly 8 and so get
  // past the length check to the whitespace check. The first body is valid and fails on its
  // content type alone.
  const Case cases[] = {
      {Body::Text, registerBody("USER0001", "SERVER01"), 415,
       "content type must be application/json\n"},
      {Body::Json, R"({"userKey":"USER0001","serverKey":)", 400,
       "malformed JSON body\n"},
      {Body::Json, "", 400, "malformed JSON body\n"},
      {Body::Json, R"(["USER0001","SERVER01"])", 400,
       "body must be a JSON object\n"},
      {Body::Json, R"({"serverKey":"SERVER01","name":"web"})", 400,
       "userKey and serverKey must be strings\n"},
      {Body::Json, R"({"userKey":12345678,"serverKey":"SERVER01"})", 400,
       "userKey and serverKey must be strings\n"},
      {Body::Json, registerBody("USER001", "SERVER01"), 400,
       "userKey must be exactly 8 characters\n"},
      {Body::Json, registerBody("USER0001", "SERVER012"), 400,
       "serverKey must be exactly 8 characters\n"},
      {Body::Json, registerBody("USER 001", "SERVER01"), 400,
       "userKey must not contain whitespace\n"},
      {Body::Json, registerBody("USER0001", "SERV\tR01"), 400,
       "serverKey must not contain whitespace\n"},
      {Body::Json, R"({"userKey":"USER0001","serverKey":"SERVER01","name":1})",
       400, "name must be a string\n"},
  };
  for (const auto& c : cases) {
    const auto answer =
        request("POST", service.url() + "api/Sync/servers", c.kind, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.text) << c.body;
  }
  const json state = json::parse(
      request("GET", service.url() + "admin/state").body, nullptr, false);
  // All cases went to the same service, so this one check catches a refused registration that was
  // stored anyway.
  EXPECT_EQ(state["servers"], json::array());
}

TEST_F(DevServiceTest, AuthorizeAllAcceptsEveryKeyTheClientAccepts) {
  DevServiceProcess service(program(), {"--authorize-all"});
  ASSERT_EQ(service.error(), "");
  // %0C in the path is a form feed, so this fills the same account that the first case registers
  // as "USER\f001" in JSON.
  request("POST", service.url() + "admin/accounts/USER%0C001/keys", Body::Text,
          "ssh-ed25519 AAAA one\n");
  // Keys the client lets through: a form feed, four 2-byte characters, and
  // the JSON escapes the client writes for "<", ">" and "&" in the name.
  struct Case {
    std::string body;
    std::string userKey;
    std::string serverKey;
    std::string keys;
  };
  const Case cases[] = {
      {registerBody("USER\f001", "SERVER01") , "USER\f001", "SERVER01",
       R"(["ssh-ed25519 AAAA one"])"},
      {registerBody("\u00e4\u00f6\u00fc\u00df", "SERVER02"),
       "\u00e4\u00f6\u00fc\u00df", "SERVER02", "[]"},
      {R"({"userKey":"USER0003","serverKey":"SERVER03",)"
       R"("name":"a\u003cb\u003e\u0026c"})",
       "USER0003", "SERVER03", "[]"},
      {R"({"userKey":"USER0004","serverKey":"SERVER04","name":null})",
       "USER0004", "SERVER04", "[]"},
  };
  for (const auto& c : cases) {
    auto answer = request("POST", service.url() + "api/Sync/servers",
                          Body::Json, c.body);
    EXPECT_EQ(answer.status, 200) << c.body << ": " << answer.body;
    answer = request("GET", keysUrl(service.url(), c.userKey, c.serverKey));
    EXPECT_EQ(answer.status, 200) << c.body << ": " << answer.body;
    EXPECT_EQ(answer.body, c.keys) << c.body;
  }
  const json state = json::parse(
      request("GET", service.url() + "admin/state").body, nullptr, false);
  // Must stop the test on a wrong size, since the next line indexes element 2, the SERVER03
  // registration.
  ASSERT_EQ(state["servers"].size(), 4u);
  EXPECT_EQ(state["servers"][2]["name"], "a<b>&c");
}

TEST_F(DevServiceTest, ServesHttpsWithTheGivenCertificate) {
  // A certificate authority of this test's own and a server certificate for
  // 127.0.0.1 signed by it.
  const std::string d = dir().string();
  // The client connects to an IP address, so the certificate has to name it as an IP entry in
  // subjectAltName; the common name alone is not enough for current TLS clients.
  writeFile(path("server.ext"), "subjectAltName=IP:127.0.0.1\n"
                                "basicConstraints=CA:FALSE\n"
                                "extendedKeyUsage=serverAuth\n");
  // Makes a self-signed authority, then a server key and request, then signs the request with the
  // authority. The && chain turns a failure at any step into a non-zero result, and -nodes leaves
  // the keys unencrypted so that nothing asks for a passphrase. The single quotes require a
  // directory path without a quote in it.
  const std::string commands =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout ca.key -out ca.crt -days 2 -subj /CN=haldrin-test-ca && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key "
      "-CAcreateserial -out server.crt -days 2 -extfile server.ext";
  const std::string log = path("openssl.log");
  // The parentheses make the redirection cover the whole chain, so the log shown on failure holds
  // the output of whichever step failed.
  ASSERT_EQ(
      std::system(("(" + commands + ") >'" + log + "' 2>&1").c_str()), 0)
      << readFile(log);

  // The cd above took effect only in the shell, so the files are named through path() here.
  DevServiceProcess service(program(), {"--authorize-all", "--cert",
                                        path("server.crt"), "--key",
                                        path("server.key")});
  ASSERT_EQ(service.error(), "");
  EXPECT_EQ(service.url().rfind("https://127.0.0.1:", 0), 0u) << service.url();

  const std::string ca = path("ca.crt");
  auto answer = request("POST", service.url() + "api/Sync/servers", Body::Json,
                        registerBody("USER0001", "SERVER01"), ca);
  ASSERT_EQ(answer.error, "");
  EXPECT_EQ(answer.status, 200);
  answer = request("POST", service.url() + "admin/accounts/USER0001/keys",
                   Body::Text, "ssh-ed25519 AAAA one\n", ca);
  answer = request("GET", keysUrl(service.url(), "USER0001", "SERVER01"),
                   Body::None, "", ca);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"(["ssh-ed25519 AAAA one"])");

  // Without the test's authority (the system's trust store only) the
  // certificate is not trusted.
  answer = request("GET", keysUrl(service.url(), "USER0001", "SERVER01"));
  // Checks `error` and not `status`, because a failed TLS handshake yields no HTTP answer.
  EXPECT_NE(answer.error, "");
}

TEST_F(DevServiceTest, StopsCleanlyOnSignalsAndAfterItsTimeLimit) {
  for (int signal : {SIGTERM, SIGINT}) {
    DevServiceProcess service(program());
    ASSERT_EQ(service.error(), "");
    // An answered request proves the service is up and serving before the signal is sent.
    ASSERT_EQ(request("GET", service.url() + "admin/state").status, 200);
    // stop() also returns nothing when it had to use SIGKILL after 10 seconds, so a value here
    // means the process ended without that.
    const auto status = service.stop(signal);
    ASSERT_TRUE(status.has_value()) << "did not stop on signal " << signal;
    // A process that died from the signal itself would not count as exited, so this and the zero
    // code require the service to handle the signal and return normally.
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }

  // The helper puts its own "--max-seconds 60" first and these arguments after it, so the test
  // relies on the later value winning.
  DevServiceProcess limited(program(), {"--max-seconds", "1"});
  ASSERT_EQ(limited.error(), "");
  // Ten seconds is well above the limit of 1 and well below the default of 60, so a service that
  // kept the default would be killed here and give no status.
  const auto status = limited.waitForExit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "did not stop after --max-seconds 1";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(DevServiceTest, RefusesToStartOnABadCommandLine) {
  // In order: a certificate without its key, a pair of files that do not exist, a port above the
  // maximum of 65535, and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {"--cert", path("missing.crt")},
      {"--cert", path("missing.crt"), "--key", path("missing.key")},
      {"--port", "70000"},
      {"--bogus"},
  };
  for (const auto& args : cases) {
    // A child that exits without printing closes its end of the pipe, so the constructor returns
    // then with error() set and does not use up its 10 seconds.
    DevServiceProcess service(program(), args);
    EXPECT_NE(service.error(), "") << args[0];
    EXPECT_EQ(service.url(), "") << args[0];
    // The constructor does not reap a child that failed early, so its exit status can still be
    // collected here.
    const auto status = service.waitForExit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << args[0];
    // Requires a deliberate non-zero exit; a crash ends by signal and fails the first half.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << args[0];
  }
}

} // namespace
} // namespace haldrin::test
