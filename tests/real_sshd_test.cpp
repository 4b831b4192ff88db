// check against the real thing: Debian's sshd on a loopback port, a
// throwaway account with its home in the test's directory, the dev key
// service, and logins with the ssh client. For each state of the account's
// files and of sshd's configuration, check must find a FAIL exactly when
// the daemon refuses the key. Runs as root only: it adds an account, reads
// sshd's host keys and starts the daemon.
//
// The same holds for a list published outside every home: sshd reads it
// as the account, judges every directory up to / by its StrictModes rule,
// and lets in exactly the keys the last sync published.
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dev_service_process.h"
#include "external_servers.h"
#include "http_request.h"
#include "http_test_server.h"
#include "process_util.h"
#include "sshd_places.h"
#include "state_file.h"
#include "test_names.h"
#include "test_util.h"
#include "throwaway_account.h"

namespace haldrin {
namespace {

using test::kSshdDropInDir;
using test::PrivsepDirectory;
using test::PublishBase;
using test::runQuietly;
using test::SshdDropIn;
using test::ThrowawayAccount;

constexpr const char* kSshd = "/usr/sbin/sshd";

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
    if (test::devServicePath().empty())
      GTEST_SKIP() << test::kDevServiceNotBuilt;
    for (const char* program : {"ssh", "ssh-keygen", "useradd", "userdel"})
      if (test::findProgram(program).empty())
        GTEST_SKIP() << program << " is not installed (scripts/bootstrap test)";
    if (::access(kSshd, X_OK) != 0)
      GTEST_SKIP() << kSshd << " is not installed (scripts/bootstrap test)";
    if (!std::filesystem::is_directory(kSshdDropInDir))
      GTEST_SKIP() << kSshdDropInDir << " is missing: this sshd is not Debian's";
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
    if (command != "register" && !keysPath_.empty())
      args.insert(args.end(), {"--authorized-keys", keysPath_});
    return test::runClient(args, options);
  }

  // Whether the daemon lets the account in with the key.
  test::RunResult login(int port) { return login(port, loginKey_); }
  test::RunResult login(int port, const std::string& key) {
    test::RunOptions options = test::isolatedOptions(dir().string());
    options.timeoutSeconds = 30;
    return test::runProgram(
        test::findProgram("ssh"),
        {"-F", "/dev/null", "-i", key, "-p", std::to_string(port), "-o",
         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
         "ConnectTimeout=10", account_ + "@127.0.0.1", "true"},
        options);
  }

  // Registers the server under the user key ABCD1234; its server key, or
  // "" after a failed assertion.
  // A new ed25519 key pair at `file` and `file`.pub, without a passphrase:
  // "" when ssh-keygen made it, else what it said.
  static std::string newKey(const std::string& file) {
    return runQuietly({test::findProgram("ssh-keygen"), "-q", "-t", "ed25519",
                       "-N", "", "-C", "test", "-f", file});
  }

  std::string registerServer(const test::DevServiceProcess& service) {
    const test::RunResult r =
        client("register", {"ABCD1234", "--api", service.url()});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const auto saved = loadState(statePath_);
    EXPECT_TRUE(saved) << saved.error().text();
    return r.exitStatus == 0 && saved ? saved->ServerKey : "";
  }

  // What the management portal does on the real service.
  static void authorize(const test::DevServiceProcess& service,
                        const std::string& serverKey) {
    const auto answer = test::httpRequest(
        "POST", service.url() + "admin/servers/" + serverKey + "/authorize");
    ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  }
  // Adds ("keys") or revokes ("keys/revoke") the public half of `key`.
  static void changeKeys(const test::DevServiceProcess& service,
                         const std::string& call, const std::string& key) {
    const auto answer = test::httpRequest(
        "POST", service.url() + "admin/accounts/ABCD1234/" + call,
        test::readFile(key + ".pub"));
    ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  }

  std::string account_, statePath_, keysPath_, loginKey_;
};

// The errno of each attempt to write into the list's directory as another
// account (uid and gid, no supplementary groups), in a child process so
// that this one keeps root: opening the list for writing, and creating a
// file beside it. 0 for an attempt that succeeded.
std::pair<int, int> errnosWritingAs(uid_t uid, gid_t gid,
                                    const std::string& list,
                                    const std::string& beside) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0)
    return {-1, -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    int errnos[2] = {-1, -1};
    if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 &&
        ::setuid(uid) == 0) {
      const int a = ::open(list.c_str(), O_WRONLY | O_CLOEXEC);
      errnos[0] = a < 0 ? errno : 0;
      const int b = ::open(beside.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      errnos[1] = b < 0 ? errno : 0;
    }
    const ssize_t written = ::write(pipeFds[1], errnos, sizeof errnos);
    ::_exit(written == sizeof errnos ? 0 : 1);
  }
  ::close(pipeFds[1]);
  int errnos[2] = {-1, -1};
  if (pid > 0) {
    const ssize_t got = ::read(pipeFds[0], errnos, sizeof errnos);
    if (got != sizeof errnos)
      errnos[0] = errnos[1] = -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(pipeFds[0]);
  return {errnos[0], errnos[1]};
}

// The lines of `text` that start with "FAIL" and name `what`.
std::vector<std::string> failLinesNaming(const std::string& text,
                                         const std::string& what) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("FAIL") && line.find(what) != std::string::npos)
      found.push_back(line);
  return found;
}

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
    ASSERT_EQ(newKey(key), "");

  // Register, authorize in the dev service, add the key, sync.
  test::DevServiceProcess service(test::devServicePath());
  ASSERT_EQ(service.error(), "");
  const std::string serverKey = registerServer(service);
  ASSERT_NE(serverKey, "");

  // Before authorization: a FAIL that names the portal.
  test::RunResult r = client("check");
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("the server is not authorized yet"));

  ASSERT_NO_FATAL_FAILURE(authorize(service, serverKey));
  ASSERT_NO_FATAL_FAILURE(changeKeys(service, "keys", loginKey_));
  r = client("sync");
  ASSERT_EQ(r.exitStatus, 0) << r.err;

  PrivsepDirectory privsep;
  const SshdDropIn dropIn(std::string(kSshdDropInDir) +
                          "/zz-haldrin-test-" + account_ + ".conf");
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

// The published list as the only key file sshd reads for the account:
// keys published by sync let the account in, a key revoked on the service
// is refused after the next sync, a key still listed keeps working while
// the service is down, and a list whose directory others may write is
// refused by sshd and by check alike.
TEST_F(RealSshdTest, APublishedListLetsInExactlyItsKeys) {
  const std::string home = path("home-" + std::to_string(::getpid()));
  account_ = "hcpub" + std::to_string(::getpid() % 1000000);
  const std::string intruderName =
      "hcpubx" + std::to_string(::getpid() % 1000000);
  for (const std::string& name : {account_, intruderName})
    if (::getpwnam(name.c_str()) != nullptr)
      GTEST_SKIP() << "an account " << name << " exists already";
  ThrowawayAccount account(account_, home);
  ASSERT_EQ(account.error(), "");
  ThrowawayAccount intruder(intruderName, path("home-intruder"));
  ASSERT_EQ(intruder.error(), "");
  std::filesystem::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), account.uid(), account.gid()), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  statePath_ = home + "/.config/haldrin-client/state.json";

  // The publish base as the package leaves it, and the account's directory
  // as the system unit's StateDirectory makes it: the account's, 0700.
  const PublishBase base;
  ASSERT_NE(base.path(), "")
      << "cannot make a directory under /run or /var/lib that sshd accepts";
  const std::string accountDir = base.path() + "/" + account_;
  ASSERT_EQ(::mkdir(accountDir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(accountDir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(accountDir.c_str(), account.uid(), account.gid()), 0);
  const std::string list = accountDir + "/authorized_keys";

  // Two login keys, and the daemon's own host key.
  const std::string keys[] = {path("key_a"), path("key_b")};
  const std::string hostKey = path("host_key");
  for (const std::string& key : {keys[0], keys[1], hostKey})
    ASSERT_EQ(newKey(key), "");

  test::DevServiceProcess service(test::devServicePath());
  ASSERT_EQ(service.error(), "");
  const std::string serverKey = registerServer(service);
  ASSERT_NE(serverKey, "");
  ASSERT_NO_FATAL_FAILURE(authorize(service, serverKey));

  // sshd reads the published list and nothing else for the account, as
  // set in a drop-in, so that check reads the same through sshd -T.
  PrivsepDirectory privsep;
  const SshdDropIn dropIn(std::string(kSshdDropInDir) +
                          "/zz-haldrin-test-" + account_ + ".conf");
  dropIn.write("Match User " + account_ + "\n  AuthorizedKeysFile " +
               base.path() + "/%u/authorized_keys\n");
  const int port = test::freePort();

  auto publish = [&] {
    return client("sync", {"--publish", "--publish-dir", base.path()});
  };
  auto publishes = [&] {
    const test::RunResult r = publish();
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Synced "));
    EXPECT_THAT(r.out, HasSubstr(" into " + list));
  };
  struct ListState {
    std::string text;
    ino_t inode = 0;
    struct timespec modified {};
  };
  auto listState = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(list.c_str(), &st), 0) << list;
    return ListState{test::readFile(list), st.st_ino, st.st_mtim};
  };
  bool serviceDown = false;

  struct Row {
    const char* name;
    std::function<void()> change;
    // The keys (bit 0: key_a, bit 1: key_b) that log in afterwards.
    unsigned logsIn;
    // Whether sshd refuses the list itself (its StrictModes rule), which
    // check must then report as a FAIL naming the list.
    bool refused;
  };
  const Row rows[] = {
      {"two keys published",
       [&] {
         ASSERT_NO_FATAL_FAILURE(changeKeys(service, "keys", keys[0]));
         ASSERT_NO_FATAL_FAILURE(changeKeys(service, "keys", keys[1]));
         publishes();
       },
       0b11, false},
      {"key_a revoked on the service, then published",
       [&] {
         ASSERT_NO_FATAL_FAILURE(changeKeys(service, "keys/revoke", keys[0]));
         publishes();
       },
       0b10, false},
      {"key_b revoked too, then published",
       [&] {
         ASSERT_NO_FATAL_FAILURE(changeKeys(service, "keys/revoke", keys[1]));
         const test::RunResult r = publish();
         ASSERT_EQ(r.exitStatus, 0) << r.err;
         EXPECT_THAT(r.err, HasSubstr("the published list " + list +
                                      " is now empty"));
         EXPECT_EQ(test::readFile(list), "");
       },
       0b00, false},
      {"key_a listed again, then published",
       [&] {
         ASSERT_NO_FATAL_FAILURE(changeKeys(service, "keys", keys[0]));
         publishes();
       },
       0b01, false},
      {"the account's directory writable by others",
       [&] { ASSERT_EQ(::chmod(accountDir.c_str(), 0757), 0); }, 0b00, true},
      {"the account's directory back to 0700",
       [&] { ASSERT_EQ(::chmod(accountDir.c_str(), 0700), 0); }, 0b01, false},
      {"another account tried to write into the list's directory",
       [&] {
         const auto [listErrno, besideErrno] = errnosWritingAs(
             intruder.uid(), intruder.gid(), list, accountDir + "/intruder");
         EXPECT_EQ(listErrno, EACCES) << std::strerror(listErrno);
         EXPECT_EQ(besideErrno, EACCES) << std::strerror(besideErrno);
       },
       0b01, false},
      {"the service stopped: a sync fails and leaves the list as it was",
       [&] {
         const ListState before = listState();
         ASSERT_TRUE(service.stop(SIGTERM).has_value());
         serviceDown = true;
         const test::RunResult r = publish();
         EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
         const ListState after = listState();
         EXPECT_EQ(after.text, before.text);
         EXPECT_EQ(after.inode, before.inode);
         EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
         EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
       },
       0b01, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(row.change());
    SshdProcess sshd(hostKey, port, path("sshd.log"));
    ASSERT_EQ(sshd.error(), "") << test::readFile(path("sshd.log"));
    // check as an administrator runs it in this layout: its own lines on
    // the published list judge the list (the home's file does not exist).
    const test::RunResult checked =
        client("check", {"--publish-dir", base.path(), "--authorized-keys",
                         home + "/.ssh/authorized_keys"});
    unsigned loggedIn = 0;
    std::string sshErrors;
    for (unsigned k = 0; k < 2; ++k) {
      const test::RunResult logged = login(port, keys[k]);
      if (logged.exitStatus == 0)
        loggedIn |= 1u << k;
      else
        sshErrors += logged.err;
    }
    const std::string context = "check:\n" + checked.out + checked.err +
                                "ssh: " + sshErrors + "\nsshd:\n" +
                                test::readFile(path("sshd.log"));
    EXPECT_EQ(loggedIn, row.logsIn) << context;

    const std::vector<std::string> listFails =
        failLinesNaming(checked.out, list);
    EXPECT_EQ(!listFails.empty(), row.refused) << context;
    if (row.refused) {
      EXPECT_THAT(checked.out,
                  HasSubstr("\nFAIL StrictModes: sshd refuses " + list))
          << checked.out;
    }
    // check agrees with sshd: with no FAIL for the list, exactly the keys
    // it holds log in; with one, none does.
    unsigned listed = 0;
    const std::string text = test::readFile(list);
    for (unsigned k = 0; k < 2; ++k) {
      const std::string pub = test::readFile(keys[k] + ".pub");
      if (text.find(pub.substr(0, pub.find(" test"))) != std::string::npos)
        listed |= 1u << k;
    }
    EXPECT_EQ(loggedIn, listFails.empty() ? listed : 0u) << context;
    // The number of keys check reports for the list is the number that
    // sshd lets in, whenever it reports no FAIL for it.
    if (listFails.empty() && std::filesystem::exists(list)) {
      const unsigned count = static_cast<unsigned>(std::popcount(listed));
      EXPECT_THAT(checked.out,
                  HasSubstr("published list " + list + ": " +
                            std::to_string(count) + " key"))
          << context;
      EXPECT_EQ(static_cast<unsigned>(std::popcount(loggedIn)), count)
          << context;
    }
    // Its status: 1 for the list's FAIL, or for the service once it is
    // stopped, and for nothing else.
    EXPECT_EQ(checked.exitStatus, row.refused || serviceDown ? 1 : 0)
        << context;
    if (serviceDown) {
      EXPECT_THAT(checked.out, HasSubstr("\nFAIL service: ")) << checked.out;
    }
    EXPECT_EQ(checked.err, "");
    EXPECT_THAT(checked.out, HasSubstr("\nok   sshd: AuthorizedKeysFile of " +
                                       account_))
        << checked.out;
    sshd.stop();
    std::filesystem::remove(path("sshd.log"));
  }
  // sshd never had another file to read: nothing was written in the home
  // but the state file, and the account's directory holds the list alone,
  // beside the lock file the runs took turns on.
  EXPECT_FALSE(std::filesystem::exists(home + "/.ssh"));
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(accountDir))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{
                       "authorized_keys", test::lockFileOf("authorized_keys")}));
}

} // namespace
} // namespace haldrin
