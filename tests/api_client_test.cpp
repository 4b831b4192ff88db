#include "api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client_test_keys.h"
#include "http_client.h"
#include "http_test_server.h"
#include "key_lines.h"
#include "test_names.h"
#include "test_util.h"

namespace haldrin {
namespace {

using namespace std::chrono_literals;

class ApiClientTest : public ::testing::Test {
protected:
  test::ClearedNetworkEnv cleared_;
};

// ------------------------------------------------------------- fetchKeys

TEST(UserAgent, NamesTheProgramAndItsVersion) {
  EXPECT_THAT(userAgent(), MatchesRegex(R"(haldrin-client/[0-9]+\.[0-9]+\.[0-9]+.*)"));
}

TEST_F(ApiClientTest, FetchSendsOneGetWithTheKeysQuery) {
  HttpTestServer server(
      [](const ReceivedRequest&) { return Reply::status(200, "OK", "[]"); });
  const std::string bases[] = {server.url(), server.url() + "/",
                               server.url() + "/prefix/",
                               server.url() + "/a/b?c=d"};
  for (const auto& base : bases) {
    auto keys = fetchKeys(runDeadline(), base, kUserKey, kServerKey);
    ASSERT_TRUE(keys) << base << ": " << keys.error().text();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(bases));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, kKeysTarget);
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.headerValues("Accept-Encoding"),
              std::vector<std::string>{"gzip"});
    EXPECT_EQ(r.header("User-Agent"), userAgent());
    EXPECT_THAT(r.headerValues("Accept"), IsEmpty());
    EXPECT_THAT(r.headerValues("Content-Type"), IsEmpty());
    EXPECT_THAT(r.headerValues("Authorization"), IsEmpty());
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ApiClientTest, FetchChecksTheWholeListThenCleansIt) {
  struct Case {
    std::string body;
    std::vector<std::string> keys;
    std::string error;
  };
  const Case cases[] = {
      {"[]", {}, ""},
      {"null", {}, ""},
      {R"(["k1", "  k1 ", "k2", "k1\n"])", {"k1", "k2"}, ""},
      {"{}", {}, "decode response: type mismatch: want an array of strings, "
                 "got an object"},
      {"[1]", {}, "decode response: type mismatch: want a string at index 0, "
                  "got a number"},
      {R"(["k1", " \t"])", {}, "server returned an empty SSH key"},
      {R"(["k1", null])", {}, "server returned an empty SSH key"},
      {R"(["k1", "a\nb"])", {}, "server returned an SSH key with a line break"},
      {R"(["a\rb "])", {}, "server returned an SSH key with a line break"},
      // Both checks cover the whole list; the blank key is reported first.
      {R"(["a\nb", ""])", {}, "server returned an empty SSH key"},
      {"", {}, "decode response: end of input: no JSON value"},
      {R"(["k1", "k)", {}, "decode response: unexpected end of JSON input"},
      {"[k]", {}, "decode response: syntax error"},
  };
  for (const auto& c : cases) {
    HttpTestServer server([&](const ReceivedRequest&) {
      return Reply::status(200, "OK", c.body);
    });
    auto keys = fetchKeys(runDeadline(), server.url(), kUserKey, kServerKey);
    if (c.error.empty()) {
      ASSERT_TRUE(keys) << c.body << ": " << keys.error().text();
      EXPECT_EQ(*keys, c.keys) << c.body;
    } else {
      ASSERT_FALSE(keys) << c.body;
      EXPECT_THAT(keys.error().text(), StartsWith(c.error)) << c.body;
    }
  }
}

TEST_F(ApiClientTest, FetchStopsReadingAtTheEndOfTheValue) {
  // The answer never ends: without stopping after the array the call would
  // run into the deadline.
  HttpTestServer server([](const ReceivedRequest&) {
    return Reply::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n"
                      "10\r\n[\"k1\", \"k2\"] and\r\n")
        .hold();
  });
  auto keys = fetchKeys(runDeadline(), server.url(), kUserKey, kServerKey);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_THAT(*keys, ElementsAre("k1", "k2"));
}

TEST_F(ApiClientTest, FetchUnpacksGzip) {
  struct Case {
    std::string gzip;
    std::string key;
  };
  const Case cases[] = {
      {test::gzipStored(R"(["zipped key"])"), "zipped key"},
      {test::gzipRepeated("[\"", "k", 3 << 20, "\"]"),
       std::string(3 << 20, 'k')},
  };
  for (const auto& c : cases) {
    HttpTestServer server([&](const ReceivedRequest& r) {
      if (r.header("Accept-Encoding") != "gzip")
        return Reply::status(406, "Not Acceptable");
      return Reply::status(200, "OK", c.gzip, {"Content-Encoding: gzip"});
    });
    auto keys = fetchKeys(runDeadline(), server.url(), kUserKey, kServerKey);
    ASSERT_TRUE(keys) << c.key.size() << ": " << keys.error().text();
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ(keys->front(), c.key);
  }
}

TEST_F(ApiClientTest, FetchReadsAnAnswerWithinItsLimits) {
  // Measured after unpacking: a body of exactly 64 MiB is an answer, one
  // byte more is not, and neither is a gzip body of a megabyte that would
  // unpack to a gibibyte (of which no more than the limit is unpacked). A
  // million keys are an answer, one more is not.
  constexpr std::uint64_t kLimit = std::uint64_t{64} << 20;
  struct Case {
    std::string label;
    std::string gzip;
    std::size_t keyBytes; // of the one key the answer comes to
    std::string error;    // empty for success
  };
  const std::string tooLarge = "decode response: answer larger than 64 MiB";
  const Case cases[] = {
      {"64 MiB", test::gzipRepeated("[\"", "k", kLimit - 4, "\"]"),
       kLimit - 4, ""},
      {"64 MiB + 1", test::gzipRepeated("[\"", "k", kLimit - 3, "\"]"), 0,
       tooLarge},
      {"1 GiB", test::gzipRepeated("[\"", "k", std::uint64_t{1} << 30, "\"]"),
       0, tooLarge},
      {"a million keys", test::gzipRepeated("[", "\"k\",", 999999, "\"k\"]"),
       1, ""},
      {"a million keys and one",
       test::gzipRepeated("[", "\"k\",", 1000000, "\"k\"]"), 0,
       "decode response: answer holds more than 1000000 keys"},
  };
  for (const auto& c : cases) {
    HttpTestServer server([&](const ReceivedRequest&) {
      return Reply::status(200, "OK", c.gzip, {"Content-Encoding: gzip"});
    });
    auto keys = fetchKeys(runDeadline(), server.url(), kUserKey, kServerKey);
    if (c.error.empty()) {
      ASSERT_TRUE(keys) << c.label << ": " << keys.error().text();
      ASSERT_EQ(keys->size(), 1u) << c.label;
      EXPECT_EQ(keys->front().size(), c.keyBytes) << c.label;
    } else {
      ASSERT_FALSE(keys) << c.label;
      EXPECT_EQ(keys.error().text(), c.error) << c.label;
    }
  }
}

TEST_F(ApiClientTest, FetchDecodesALargeList) {
  std::string body = "[";
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    want.push_back(test::keyLineLike(std::to_string(i),
                                     "user" + std::to_string(i) + "@host"));
    body += (i ? ",\"" : "\"") + want.back() + "\"";
  }
  body += "]";
  HttpTestServer server([&](const ReceivedRequest&) {
    // Sent in pieces with pauses so that the value spans many chunks.
    Reply reply = Reply::raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    for (std::size_t at = 0; at < body.size(); at += 40000)
      reply.send(body.substr(at, 40000)).pause(5ms);
    return reply;
  });
  auto keys = fetchKeys(runDeadline(), server.url(), kUserKey, kServerKey);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(*keys, want);
}

// ------------------------------------------------------ unsuccessful answers

TEST_F(ApiClientTest, ErrorAnswersShowStatusTextAndTrimmedBody) {
  struct Case {
    std::string answer;
    std::string want;
  };
  const std::string big(70000, 'x');
  const std::string cut = std::string(65535, 'y') + " " + std::string(10, 'z');
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 11\r\n\r\n  denied \n ",
       "api request failed: 403 Forbidden: denied"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n\r\n \r\n",
       "api request failed: 403 Forbidden: 403 Forbidden"},
      {"HTTP/1.1 500  Kaputt  Today\r\nContent-Length: 0\r\n\r\n",
       "api request failed: 500  Kaputt  Today: 500  Kaputt  Today"},
      {"HTTP/1.1 418\r\nContent-Length: 0\r\n\r\n",
       "api request failed: 418: 418"},
      {"HTTP/1.0 201 Created\r\n\r\n[\"k\"]",
       "api request failed: 201 Created: [\"k\"]"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Nope\r\nContent-Length: "
       "4\r\n\r\ngone",
       "api request failed: 404 Nope: gone"},
      {"HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nmoved",
       "api request failed: 302 Found: moved"},
      {"HTTP/1.1 300 Multiple Choices\r\nLocation: /elsewhere\r\n"
       "Content-Length: 6\r\n\r\nchoose",
       "api request failed: 300 Multiple Choices: choose"},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 70000\r\n\r\n" + big,
       "api request failed: 502 Bad Gateway: " + big.substr(0, 65536)},
      {"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n" + cut,
       "api request failed: 502 Bad Gateway: " + std::string(65535, 'y')},
      // The server's status line is cut like any excerpt; its body, the
      // service's own message, keeps its 64 KiB.
      {"HTTP/1.1 403 " + std::string(300, 'F') + "\r\nContent-Length: 0\r\n\r\n",
       "api request failed: 403 " + std::string(188, 'F') + "...(cut): 403 " +
           std::string(188, 'F') + "...(cut)"},
  };
  for (const auto& c : cases) {
    HttpTestServer server(
        [&](const ReceivedRequest&) { return Reply::raw(c.answer); });
    auto keys = fetchKeys(runDeadline(), server.url(), kUserKey, kServerKey);
    ASSERT_FALSE(keys) << c.answer.substr(0, 40);
    EXPECT_EQ(keys.error().text(), c.want) << c.answer.substr(0, 40);
  }
}

// What sync --verbose shows of a request: the URL without its secrets, the
// status and the size of what came, as far as the request got.
TEST_F(ApiClientTest, ReportTellsHowFarTheRequestGot) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    long status;
    std::string statusText;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"keys", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n[\"k1\",\"k2\"]",
       true, 200, "200 OK", 11},
      {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
               "Connection: close\r\n\r\n" + test::gzipStored("[\"k1\"]"),
       true, 200, "200 OK", 6},
      {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied",
       false, 403, "403 Forbidden", 6},
      {"broken", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n[\"k1\"",
       false, 200, "200 OK", 5},
  };
  for (const Case& c : cases) {
    HttpTestServer server(
        [&](const ReceivedRequest&) { return Reply::raw(c.answer); });
    const std::string base =
        "http://user:pw@" + server.url().substr(std::string("http://").size());
    FetchReport report;
    auto keys = fetchKeys(runDeadline(), base, kUserKey, kServerKey, &report);
    EXPECT_EQ(keys.has_value(), c.ok) << c.name;
    EXPECT_EQ(report.url, "http://user:***@" +
                              server.url().substr(std::string("http://").size()) +
                              kRedactedKeysPath)
        << c.name;
    EXPECT_EQ(report.status, c.status) << c.name;
    EXPECT_EQ(report.statusText, c.statusText) << c.name;
    EXPECT_EQ(report.bytes, c.bytes) << c.name;
  }

  // No answer at all: the URL only.
  FetchReport report;
  auto keys = fetchKeys(
      runDeadline(), "http://127.0.0.1:" + std::to_string(test::closedPort()),
      kUserKey, kServerKey, &report);
  EXPECT_FALSE(keys);
  EXPECT_THAT(report.url, StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(report.status, 0);
}

TEST_F(ApiClientTest, FetchWithStatusSaysWhatTheServiceAnsweredAndNothingElse) {
  struct Case {
    const char* name;
    int status;        // what the server answers; 0: nothing listens
    std::string body;
    int wantStatus;
  };
  const Case cases[] = {
      {"keys", 200, R"(["k1", " k1 "])", 200},
      {"a key the decoder refuses after a 200", 200, R"(["  "])", 200},
      {"a refusal", 403, "server is not authorized yet\n", 403},
      {"a server error", 500, "", 500},
      {"no answer at all", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&c](const ReceivedRequest&) {
      return Reply::status(c.status, "Reason", c.body);
    });
    const std::string base =
        c.status == 0 ? "http://127.0.0.1:" + std::to_string(test::closedPort())
                      : server.url();
    const KeysFetch fetched =
        fetchKeysWithStatus(runDeadline(), base, kUserKey, kServerKey);
    EXPECT_EQ(fetched.status, c.wantStatus);
    // The keys or the error are fetchKeys's own.
    const auto plain = fetchKeys(runDeadline(), base, kUserKey, kServerKey);
    ASSERT_EQ(fetched.keys.has_value(), plain.has_value());
    if (plain) {
      EXPECT_EQ(*fetched.keys, *plain);
    } else {
      EXPECT_EQ(fetched.keys.error().text(), plain.error().text());
    }
  }
}

TEST_F(ApiClientTest, ErrorBodyIsUsedAsFarAsItCameBeforeTheDeadline) {
  HttpTestServer server([](const ReceivedRequest&) {
    return Reply::raw("HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\n"
                      "  partial")
        .hold();
  });
  auto keys = fetchKeys(Deadline::after(500ms), server.url(), kUserKey,
                        kServerKey);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "api request failed: 503 Busy: partial");
}

// ------------------------------------------------------------ registerServer

TEST_F(ApiClientTest, RegisterPostsCompactJson) {
  HttpTestServer server(
      [](const ReceivedRequest&) { return Reply::status(200, "OK"); });
  // A name of over 1 MiB: libcurl would otherwise send "Expect:
  // 100-continue" and wait for the server's go-ahead before the body.
  const std::string name = "web \"01\" <&> \xff" + std::string(1100000, 'n');
  auto done = registerServer(runDeadline(), server.url() + "/ignored/path",
                             kUserKey, kServerKey, name);
  ASSERT_TRUE(done) << done.error().text();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/Sync/servers");
  EXPECT_EQ(r.body, R"({"userKey":"AbCd1234","serverKey":"Zx9-_.~q","name":)"
                    R"("web \"01\" \u003c\u0026\u003e \ufffd)" +
                        std::string(1100000, 'n') + "\"}");
  EXPECT_EQ(r.headerValues("Content-Type"),
            std::vector<std::string>{"application/json"});
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_THAT(r.headerValues("Expect"), IsEmpty());
  EXPECT_THAT(r.headerValues("Transfer-Encoding"), IsEmpty());
  EXPECT_THAT(r.header("User-Agent"), StartsWith("haldrin-client/"));
}

TEST_F(ApiClientTest, RegisterSucceedsOnTheHeadOfA200) {
  // The body never comes: a 200 is success without reading it.
  HttpTestServer server([](const ReceivedRequest&) {
    return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{")
        .hold();
  });
  auto done =
      registerServer(runDeadline(), server.url(), kUserKey, kServerKey, "n");
  EXPECT_TRUE(done) << done.error().text();
}

TEST_F(ApiClientTest, RegisterAcceptsOnly200) {
  const std::pair<Reply, std::string> cases[] = {
      {Reply::status(201, "Created", "{\"id\": 7}\n"),
       "api request failed: 201 Created: {\"id\": 7}"},
      {Reply::status(204, "No Content"),
       "api request failed: 204 No Content: 204 No Content"},
      {Reply::status(409, "Conflict", "already registered"),
       "api request failed: 409 Conflict: already registered"},
  };
  for (const auto& [reply, want] : cases) {
    HttpTestServer server([&](const ReceivedRequest&) { return reply; });
    auto done =
        registerServer(runDeadline(), server.url(), kUserKey, kServerKey, "n");
    ASSERT_FALSE(done) << want;
    EXPECT_EQ(done.error().text(), want);
  }
}

TEST_F(ApiClientTest, SendsBasicAuthorizationFromTheBaseURL) {
  HttpTestServer server(
      [](const ReceivedRequest&) { return Reply::status(200, "OK", "[]"); });
  const std::string base =
      "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(server.port()) + "/";
  ASSERT_TRUE(registerServer(runDeadline(), base, kUserKey, kServerKey, "n"));
  ASSERT_TRUE(fetchKeys(runDeadline(), base, kUserKey, kServerKey));
  for (const auto& r : server.requests())
    // base64("us@er:p:ss")
    EXPECT_EQ(r.header("Authorization"), "Basic dXNAZXI6cDpzcw==");
}

// --------------------------------------------------------- transport errors

TEST_F(ApiClientTest, RefusedURLsAreTransportErrorsOfTheCall) {
  // Which URLs are refused, and with which text, is checkRequestURL's
  // (url_test.cpp); both calls report the refusal for the URL they built,
  // with the check's error as the cause.
  struct Case {
    std::string base;
    std::string want;
    std::string cause;
  };
  const Case cases[] = {
      {"localhost:8080",
       "Get \"localhost:" + kRedactedKeysPath +
           "\": unsupported protocol scheme \"localhost\"",
       "unsupported protocol scheme \"localhost\""},
      {"http:///", "Get \"http://" + kRedactedKeysPath +
                       "\": no host in request URL",
       "no host in request URL"},
  };
  for (const auto& c : cases) {
    auto keys = fetchKeys(runDeadline(), c.base, kUserKey, kServerKey);
    ASSERT_FALSE(keys) << c.base;
    EXPECT_EQ(keys.error().text(), c.want) << c.base;
    ASSERT_NE(keys.error().cause(), nullptr) << c.base;
    EXPECT_EQ(keys.error().cause()->text(), c.cause) << c.base;
  }
  auto done = registerServer(runDeadline(), "", kUserKey, kServerKey, "n");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "Post \"/api/Sync/servers\": unsupported protocol scheme \"\"");
}

TEST_F(ApiClientTest, TransportErrorsHideSecrets) {
  const int port = test::closedPort();
  const std::string base =
      "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/";
  const std::string shown =
      "http://user:***@127.0.0.1:" + std::to_string(port);
  auto keys = fetchKeys(runDeadline(), base, kUserKey, kServerKey);
  ASSERT_FALSE(keys);
  EXPECT_THAT(keys.error().text(),
              StartsWith("Get \"" + shown + kRedactedKeysPath + "\": "));
  EXPECT_THAT(keys.error().text(), HasSubstr("onnect"));
  for (const char* secret : {"hunter2", kUserKey, kServerKey})
    EXPECT_THAT(keys.error().text(), Not(HasSubstr(secret)));

  auto done = registerServer(runDeadline(), base, kUserKey, kServerKey, "n");
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().text(),
              StartsWith("Post \"" + shown + "/api/Sync/servers\": "));
}

TEST_F(ApiClientTest, ResetBeforeTheAnswerIsATransportError) {
  HttpTestServer server(
      [](const ReceivedRequest&) { return Reply::nothing().reset(); });
  auto keys = fetchKeys(runDeadline(), server.url(), kUserKey, kServerKey);
  ASSERT_FALSE(keys);
  EXPECT_THAT(keys.error().text(),
              StartsWith("Get \"" + server.url() + kRedactedKeysPath + "\": "));
  ASSERT_NE(keys.error().cause(), nullptr);
  EXPECT_FALSE(keys.error().cause()->text().empty());
}

TEST_F(ApiClientTest, BodyCutOffIsADecodeError) {
  const std::pair<Reply, std::string> cases[] = {
      // The server closes inside the value.
      {Reply::raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n[\"k1\", "),
       "decode response: unexpected end of JSON input"},
      // Fewer bytes than announced.
      {Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[\"k1\", "),
       "decode response: transfer closed with"},
      {Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[\"k1\", ")
           .pause(100ms)
           .reset(),
       "decode response: "},
  };
  for (const auto& [reply, want] : cases) {
    HttpTestServer server([&](const ReceivedRequest&) { return reply; });
    auto keys = fetchKeys(runDeadline(), server.url(), kUserKey, kServerKey);
    ASSERT_FALSE(keys) << want;
    EXPECT_THAT(keys.error().text(), StartsWith(want));
  }
}

TEST_F(ApiClientTest, DeadlineEndsEveryPhaseWithItsOwnText) {
  HttpTestServer silent(
      [](const ReceivedRequest&) { return Reply::nothing().hold(); });
  HttpTestServer slowBody([](const ReceivedRequest&) {
    return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[\"k1\"")
        .hold();
  });

  auto waiting = fetchKeys(Deadline::after(300ms), silent.url(), kUserKey,
                           kServerKey);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().text(), "Get \"" + silent.url() +
                                        kRedactedKeysPath +
                                        "\": run deadline exceeded");
  ASSERT_NE(waiting.error().cause(), nullptr);
  EXPECT_EQ(waiting.error().cause()->text(), "run deadline exceeded");

  auto reading = fetchKeys(Deadline::after(300ms), slowBody.url(), kUserKey,
                           kServerKey);
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().text(),
            "decode response: run deadline exceeded");

  auto posting = registerServer(Deadline::after(300ms), silent.url(),
                                kUserKey, kServerKey, "n");
  ASSERT_FALSE(posting);
  EXPECT_EQ(posting.error().text(), "Post \"" + silent.url() +
                                        "/api/Sync/servers\": run deadline "
                                        "exceeded");
}

TEST_F(ApiClientTest, NoRequestOnceTheDeadlineHasPassed) {
  HttpTestServer server(
      [](const ReceivedRequest&) { return Reply::status(200, "OK", "[]"); });
  const Deadline passed(Deadline::Clock::now() - 1s);
  auto keys = fetchKeys(passed, server.url(), kUserKey, kServerKey);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "Get \"" + server.url() + kRedactedKeysPath +
                                     "\": run deadline exceeded");
  EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace haldrin
