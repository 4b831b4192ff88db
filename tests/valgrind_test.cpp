// The whole program under valgrind's memcheck on its main roads: register,
// sync over plain HTTP and over HTTPS with HTTP/2, a refused answer, a
// transport failure and the usage text. Memcheck must report no error and
// no block left at exit of any kind: the program releases libcurl's and
// OpenSSL's process-wide state too, so even a "still reachable" block is a
// change worth looking at.
//
// Skipped when valgrind is not installed, and in sanitizer builds, whose
// programs valgrind cannot run.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "external_servers.h"
#include "http_test_server.h"
#include "process_util.h"
#include "state_file.h"
#include "test_names.h"
#include "test_util.h"

namespace haldrin {
namespace {

constexpr int kMemcheckFailed = 99;

class ValgrindTest : public test::TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer build: valgrind cannot run it";
#endif
    valgrind_ = test::findProgram("valgrind");
    if (valgrind_.empty())
      GTEST_SKIP() << "valgrind is not installed";
  }

  test::RunOptions env() const {
    test::RunOptions o = test::isolatedOptions(dir().string());
    if (!caFile_.empty())
      o.env["SSL_CERT_FILE"] = caFile_;
    o.timeoutSeconds = 60;
    return o;
  }

  // Runs the client under memcheck; the report goes to a file of its own so
  // that the program's standard error stays as it is.
  //
  // The program's run deadline starts in main, and under memcheck most of
  // a run over HTTPS is the translation of the TLS library's code, all of
  // it within the deadline (about 1.5 s of processor time, and a machine
  // with 2 cores and 8 busy loops gives the run a fifth of one). So the
  // run that decides leaves out what costs time without changing what
  // memcheck finds: --track-origins (where an undefined value came from;
  // a third more time within the deadline), chasing of jumps into longer
  // translations, and the inlined frames of the stack traces (read before
  // main, a fifth of the time memcheck takes to start). Only when memcheck
  // found something is the run made again with them, for a report that
  // explains it; the first run's result stands.
  test::RunResult memcheck(const std::vector<std::string>& args) {
    test::RunResult r = memcheckRun(args, false);
    if (r.exitStatus == kMemcheckFailed) {
      const std::string found = report_;
      memcheckRun(args, true);
      report_ = found + "\nagain, with origins and inlined frames:\n" +
                report_;
    }
    return r;
  }

  test::RunResult memcheckRun(const std::vector<std::string>& args,
                              bool explain) {
    const std::string log = path("memcheck.log");
    std::vector<std::string> argv = {
        "--error-exitcode=" + std::to_string(kMemcheckFailed),
        "--leak-check=full",
        "--show-leak-kinds=all",
        "--errors-for-leak-kinds=all",
        "--log-file=" + log};
    if (explain) {
      argv.push_back("--track-origins=yes");
    } else {
      argv.push_back("--vex-guest-chase=no");
      argv.push_back("--read-inline-info=no");
    }
    argv.push_back(HALDRIN_CLIENT_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::runProgram(valgrind_, argv, env());
    report_ = test::readFile(log);
    return r;
  }

  void writeState(const std::string& base) {
    test::writeFile(path("home/.config/haldrin-client/state.json"),
                    serializeState({.APIBaseURL = base,
                                    .UserKey = kUserKey,
                                    .ServerKey = kServerKey,
                                    .Name = "vg",
                                    .CreatedAt = {}}));
  }

  std::string valgrind_;
  std::string caFile_;
  std::string report_;
};

Reply keysAnswer(const ReceivedRequest& r) {
  if (r.method == "POST")
    return Reply::status(200, "OK");
  return Reply::status(200, "OK",
                       "[\"ssh-ed25519 AAAA one\", \" ssh-ed25519 AAAA one \","
                       " \"ssh-rsa BBBB two\"]");
}

TEST_F(ValgrindTest, RegisterThenSyncOverHTTP) {
  HttpTestServer service(keysAnswer);
  auto r = memcheck({"register", kUserKey, "--api", service.url() + "/"});
  ASSERT_EQ(r.exitStatus, 0) << r.err << report_;
  EXPECT_THAT(r.out, HasSubstr(std::string("Registered server for user ") +
                               kUserKey + "\n"));

  test::writeFile(path("home/.ssh/authorized_keys"), "# mine\n\n# mine\n");
  r = memcheck({"sync"});
  ASSERT_EQ(r.exitStatus, 0) << r.err << report_;
  EXPECT_EQ(test::readFile(path("home/.ssh/authorized_keys")),
            "# mine\nssh-ed25519 AAAA one\nssh-rsa BBBB two\n");

  r = memcheck({}); // no command: sync, since the state file exists
  EXPECT_EQ(r.exitStatus, 0) << r.err << report_;
}

TEST_F(ValgrindTest, SyncOverHTTPSWithHTTP2) {
  if (!test::haveProgram("openssl") || !test::haveProgram("nghttpx"))
    GTEST_SKIP() << "openssl or nghttpx missing";
  HttpTestServer backend(keysAnswer);
  test::TestCertificates certs;
  std::string error;
  ASSERT_TRUE(test::makeCertificates(dir().string(), certs, error)) << error;
  caFile_ = certs.caFile;
  test::TlsFrontEnd tls;
  ASSERT_TRUE(tls.start(dir().string(), certs, backend.port(), "h2,http/1.1",
                        error))
      << error;
  writeState(tls.url() + "/");
  const auto r = memcheck({"sync"});
  EXPECT_EQ(r.exitStatus, 0) << r.err << report_;
  EXPECT_EQ(test::readFile(path("home/.ssh/authorized_keys")),
            "ssh-ed25519 AAAA one\nssh-rsa BBBB two\n");
}

TEST_F(ValgrindTest, FailuresAndUsage) {
  HttpTestServer refusing([](const ReceivedRequest&) {
    return Reply::status(403, "Forbidden", "server is not authorized yet\n");
  });
  writeState(refusing.url() + "/");
  auto r = memcheck({"sync"});
  EXPECT_EQ(r.exitStatus, 1) << report_;
  EXPECT_EQ(r.err, "error: api request failed: 403 Forbidden: server is not "
                   "authorized yet\n");

  writeState("http://127.0.0.1:" + std::to_string(test::closedPort()) + "/");
  r = memcheck({"sync"});
  EXPECT_EQ(r.exitStatus, 1) << report_;
  EXPECT_THAT(r.err, HasSubstr("error: Get \"http://127.0.0.1:"));

  r = memcheck({"register", "short", "--api", refusing.url() + "/"});
  EXPECT_EQ(r.exitStatus, 1) << report_;
  EXPECT_EQ(r.err, "error: user id must be exactly 8 characters\n");

  std::filesystem::remove(path("home/.config/haldrin-client/state.json"));
  r = memcheck({});
  EXPECT_EQ(r.exitStatus, 1) << report_;
  EXPECT_THAT(r.err, ::testing::StartsWith("Usage:\n"));
}

} // namespace
} // namespace haldrin
