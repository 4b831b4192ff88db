// check against the real thing: Debian's sshd on a loopback port, a
// throwaway account with its home in the test's directory, the dev key
// service, and logins with the ssh client. For each state of the account's
// files and of sshd's configuration, check must find a FAIL exactly when
// the daemon refuses the key. Runs as root only: it adds an account, reads
// sshd's host keys and starts the daemon.
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dev_service_process.h"
#include "external_servers.h"
#include "http_request.h"
#include "http_test_server.h"
#include "process_util.h"
#include "state_file.h"
#include "test_names.h"
#include "test_util.h"
#include "throwaway_account.h"

namespace haldrin {
namespace {

using test::runQuietly;
using test::ThrowawayAccount;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kDropInDir = "/etc/ssh/sshd_config.d";

// A file of sshd's drop-in directory, removed when the object goes.
class DropIn {
public:
  explicit DropIn(std::string path) : path_(std::move(path)) {}
  ~DropIn() { std::filesystem::remove(path_); }
  DropIn(const DropIn&) = delete;
  DropIn& operator=(const DropIn&) = delete;
  void write(const std::string& text) const { test::writeFile(path_, text); }
  void clear() const { std::filesystem::remove(path_); }

private:
  std::string path_;
};

// /run/sshd, which sshd insists on, made when missing and then removed.
class PrivsepDirectory {
public:
  PrivsepDirectory() {
    made_ = ::mkdir("/run/sshd", 0755) == 0;
  }
  ~PrivsepDirectory() {
    if (made_)
      ::rmdir("/run/sshd");
  }
  PrivsepDirectory(const PrivsepDirectory&) = delete;
  PrivsepDirectory& operator=(const PrivsepDirectory&) = delete;

private:
  bool made_ = false;
};

// The daemon in the foreground, with the system's configuration (so that
// it and `sshd -T` read the same) but the test's port, host key and no pid
// file, logging to a file. Stopped when the object goes.
class SshdProcess {
public:
  SshdProcess(const std::string& hostKey, int port, const std::string& log) {
    const std::vector<std::string> args = {
        kSshd, "-D", "-e", "-f", "/etc/ssh/sshd_config",
        "-o", "Port=" + std::to_string(port),
        "-o", "ListenAddress=127.0.0.1",
        "-o", "HostKey=" + hostKey,
        "-o", "PidFile=none",
        // PAM's session modules need what a container may not have; the
        // key decision is sshd's own either way.
        "-o", "UsePAM=no",
        "-o", "LogLevel=VERBOSE"};
    if (!child_.start(args, log))
      error_ = "cannot start sshd";
    else if (!child_.waitListening(port))
      error_ = "sshd ended at start or did not listen within 10 seconds";
  }
  SshdProcess(const SshdProcess&) = delete;
  SshdProcess& operator=(const SshdProcess&) = delete;

  const std::string& error() const { return error_; }
  void stop() { child_.stop(); }

private:
  test::ChildProcess child_;
  std::string error_;
};

class RealSshdTest : public test::TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (::geteuid() != 0)
      GTEST_SKIP() << "runs as root: it adds an account and starts sshd";
#ifndef HALDRIN_DEV_SERVICE_PATH
    GTEST_SKIP() << "haldrin-dev-service is not built";
#endif
    for (const char* program : {"ssh", "ssh-keygen", "useradd", "userdel"})
      if (test::findProgram(program).empty())
        GTEST_SKIP() << program << " is not installed (scripts/bootstrap test)";
    if (::access(kSshd, X_OK) != 0)
      GTEST_SKIP() << kSshd << " is not installed (scripts/bootstrap test)";
    if (!std::filesystem::is_directory(kDropInDir))
      GTEST_SKIP() << kDropInDir << " is missing: this sshd is not Debian's";
    // The account must reach its home through the test's directory.
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  }

  // Runs the client as root with the account's files named, as root runs
  // it on a server for an account. A run that becomes the account is not
  // dumpable, and then LeakSanitizer cannot look for leaks.
  test::RunResult client(const std::string& command,
                         std::vector<std::string> args = {}) {
    test::RunOptions options = test::isolatedOptions(dir().string());
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    options.timeoutSeconds = 60;
    args.insert(args.begin(), command);
    args.insert(args.end(), {"--state", statePath_});
    if (command != "register")
      args.insert(args.end(), {"--authorized-keys", keysPath_});
    return test::runClient(args, options);
  }

  // Whether the daemon lets the account in with the key.
  test::RunResult login(int port) {
    test::RunOptions options = test::isolatedOptions(dir().string());
    options.timeoutSeconds = 30;
    return test::runProgram(
        test::findProgram("ssh"),
        {"-F", "/dev/null", "-i", loginKey_, "-p", std::to_string(port), "-o",
         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
         "ConnectTimeout=10", account_ + "@127.0.0.1", "true"},
        options);
  }

  std::string account_, statePath_, keysPath_, loginKey_;
};

TEST_F(RealSshdTest, CheckAndTheDaemonAgreeOnEveryLogin) {
  const std::string home = path("home-" + std::to_string(::getpid()));
  account_ = "hcsshd" + std::to_string(::getpid() % 1000000);
  if (::getpwnam(account_.c_str()) != nullptr)
    GTEST_SKIP() << "an account " << account_ << " exists already";
  ThrowawayAccount account(account_, home);
  ASSERT_EQ(account.error(), "");
  std::filesystem::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), account.uid(), account.gid()), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  statePath_ = home + "/.config/haldrin-client/state.json";
  keysPath_ = home + "/.ssh/authorized_keys";

  // The login key, and the daemon's own host key.
  loginKey_ = path("login_key");
  const std::string hostKey = path("host_key");
  for (const std::string& key : {loginKey_, hostKey})
    ASSERT_EQ(runQuietly({test::findProgram("ssh-keygen"), "-q", "-t",
                          "ed25519", "-N", "", "-C", "test", "-f", key}),
              "");

  // Register, authorize in the dev service, add the key, sync.
  test::DevServiceProcess service(HALDRIN_DEV_SERVICE_PATH);
  ASSERT_EQ(service.error(), "");
  test::RunResult r = client("register", {"ABCD1234", "--api", service.url()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const auto saved = loadState(statePath_);
  ASSERT_TRUE(saved) << saved.error().text();

  // Before authorization: a FAIL that names the portal.
  r = client("check");
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("the server is not authorized yet"));

  auto answer = test::httpRequest(
      "POST", service.url() + "admin/servers/" + saved->ServerKey +
                  "/authorize");
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  answer = test::httpRequest("POST",
                             service.url() + "admin/accounts/ABCD1234/keys",
                             test::readFile(loginKey_ + ".pub"));
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  r = client("sync");
  ASSERT_EQ(r.exitStatus, 0) << r.err;

  PrivsepDirectory privsep;
  const DropIn dropIn(std::string(kDropInDir) + "/zz-haldrin-test-" +
                      account_ + ".conf");
  const int port = test::freePort();
  const std::string ssh = home + "/.ssh";

  struct Row {
    const char* name;
    std::function<void()> change;
    // A line check must print: its FAIL, or, when empty, none at all.
    std::string wantFail;
  };
  // Debian's sshd lets a group write when the account is its one member
  // (the account's own group, as useradd makes it); root's group has root.
  auto groupWritable = [&](const std::string& file, gid_t group) {
    ASSERT_EQ(::chown(file.c_str(), account.uid(), group), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    ASSERT_EQ(::chmod(file.c_str(), (st.st_mode & 07777) | 020), 0);
  };
  auto restore = [&](const std::string& file, mode_t mode) {
    ASSERT_EQ(::chown(file.c_str(), account.uid(), account.gid()), 0);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  };
  const std::string refused =
      "FAIL StrictModes: sshd refuses " + keysPath_ + " for " + account_;
  const Row rows[] = {
      {"as sync left it", [] {}, ""},
      {"~/.ssh writable by root's group", [&] { groupWritable(ssh, 0); },
       refused},
      {"~/.ssh writable by the account's own group",
       [&] { groupWritable(ssh, account.gid()); }, ""},
      {"~/.ssh writable by others", [&] { restore(ssh, 0757); }, refused},
      {"~/.ssh mode restored", [&] { restore(ssh, 0755); }, ""},
      {"the file writable by root's group",
       [&] { groupWritable(keysPath_, 0); }, refused},
      {"the file's mode restored", [&] { restore(keysPath_, 0600); }, ""},
      {"AuthorizedKeysFile elsewhere for the account",
       [&] {
         dropIn.write("Match User " + account_ +
                      "\n  AuthorizedKeysFile /etc/ssh/keys-elsewhere/%u\n");
       },
       "FAIL sshd: AuthorizedKeysFile of " + account_},
      {"AuthorizedKeysFile naming the file with %h among others",
       [&] {
         dropIn.write("Match User " + account_ +
                      "\n  AuthorizedKeysFile /nowhere %h/.ssh/"
                      "authorized_keys\n");
       },
       ""},
      {"PubkeyAuthentication off for the account",
       [&] {
         dropIn.write("Match User " + account_ +
                      "\n  PubkeyAuthentication no\n");
       },
       "FAIL sshd: PubkeyAuthentication is off for " + account_},
      {"the home writable by root's group",
       [&] {
         dropIn.clear();
         groupWritable(home, 0);
       },
       refused},
      {"the home restored", [&] { restore(home, 0755); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    // Started afresh for each row, so that it reads the configuration as
    // it now is.
    SshdProcess sshd(hostKey, port, path("sshd.log"));
    ASSERT_EQ(sshd.error(), "") << test::readFile(path("sshd.log"));
    const test::RunResult checked = client("check");
    const test::RunResult logged = login(port);
    const bool checkFailed = checked.exitStatus != 0;
    const bool loginFailed = logged.exitStatus != 0;
    EXPECT_EQ(checkFailed, loginFailed)
        << "check:\n" << checked.out << checked.err << "ssh: " << logged.err
        << "\nsshd:\n" << test::readFile(path("sshd.log"));
    EXPECT_EQ(checkFailed, !row.wantFail.empty()) << checked.out
                                                  << checked.err;
    if (!row.wantFail.empty()) {
      EXPECT_THAT(checked.out, HasSubstr("\n" + row.wantFail)) << checked.out;
    }
    EXPECT_EQ(checked.err, "");
    EXPECT_THAT(checked.out, HasSubstr(" sshd: PubkeyAuthentication is "));
    sshd.stop();
    std::filesystem::remove(path("sshd.log"));
  }
}

} // namespace
} // namespace haldrin
