// The check command as users run it: the built program against key
// services started on 127.0.0.1, with files in a temporary HOME. What it
// reports, that it reports the service's failures as sync does, and that
// it changes nothing at all.
#include <algorithm>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

#include "http_test_server.h"
#include "client_home.h"
#include "ledger.h"
#include "process_util.h"
#include "state_file.h"
#include "test_names.h"
#include "test_util.h"

namespace haldrin {
namespace {

// Two real keys and their fingerprints as `ssh-keygen -lf` prints them.
const std::string kAlice = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICZpRsW8JH+y8"
                           "sIaohS5YhH0oxdOS5Q0vd3dQXF2REgx alice@laptop";
const std::string kAliceShown =
    "ssh-ed25519 SHA256:LWTeRFPYy8Ma590dniXIjAxH9qQZNonGfF+nc+1cenY "
    "alice@laptop";
const std::string kBob = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOllSLgoEFk/rH0"
                         "ulyZDlxvOq9qvZGCpQ1UOepGPK7LW bob@desktop";
const std::string kBobShown =
    "ssh-ed25519 SHA256:zO9DSHlc80xBPnSTPvMGIdzXz/gtxfd5LFHwmQP4YYU "
    "bob@desktop";

// Everything about every entry under a directory that a write, a new
// file, a lock file or a change of mode would alter.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string facts = std::to_string(st.st_mode) + " " +
                        std::to_string(st.st_uid) + " " +
                        std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " " +
                        std::to_string(st.st_ctim.tv_sec) + "." +
                        std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode))
      facts += " " + test::readFile(entry.path());
    entries[entry.path().string()] = facts;
  }
  return entries;
}

class CheckCommandTest : public test::ClientHomeTest {
protected:
  RunOptions env() const { return ClientHomeTest::env(40); }
  void writeState(const std::string& base) {
    ClientHomeTest::writeState(base, kUserKey, kServerKey);
  }
  void writeKeys(const std::string& text) {
    test::writeFile(keysPath(), text);
    ASSERT_EQ(::chmod(path("home/.ssh").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(keysPath().c_str(), 0600), 0);
  }

  // Runs check, and holds that it changed nothing and said nothing on
  // standard error, and that every line is a finding fit for a terminal
  // and free of the two keys.
  RunResult check(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "check");
    const auto before = snapshot(dir());
    const RunResult r = runClient(args, env());
    EXPECT_EQ(snapshot(dir()), before) << "check changed something";
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with('\n')) << r.out;
    for (std::size_t at = 0, end; at < r.out.size(); at = end + 1) {
      end = r.out.find('\n', at);
      const std::string line = r.out.substr(at, end - at);
      EXPECT_TRUE(line.starts_with("ok   ") || line.starts_with("warn ") ||
                  line.starts_with("FAIL "))
          << line;
      EXPECT_EQ(test::firstUnprintable(line), std::string::npos) << line;
    }
    for (const char* secret : {kUserKey, kServerKey, "pw4"})
      EXPECT_THAT(r.out, Not(HasSubstr(secret)));
    const bool failed = r.out.starts_with("FAIL ") ||
                        r.out.find("\nFAIL ") != std::string::npos;
    EXPECT_EQ(r.exitStatus, failed ? 1 : 0) << r.out;
    return r;
  }
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

TEST_F(CheckCommandTest, ReportsTheStateTheServiceAndWhatTheNextSyncAdds) {
  HttpTestServer service([](const ReceivedRequest&) {
    return Reply::status(200, "OK",
                         "[\"" + kAlice + "\", \"" + kBob +
                             "\", \"not a key \\u001b[2J\"]");
  });
  writeState(service.url() + "/");
  writeKeys("# mine\n" + kBob + "\n");

  const RunResult r = check();
  const auto lines = linesOf(r.out);
  const std::string url = service.url() + "/";
  for (const std::string& want :
       {"ok   state file " + statePath() + ": readable and valid",
        "ok   service " + url + ": 3 keys", "ok   + " + kAliceShown,
        std::string("warn + not a key \\x1b[2J (no public key sshd can use)"),
        "ok   next sync: adds 2 keys, 1 already in " + keysPath(),
        "ok   authorized_keys " + keysPath() + ": mode 0600, owner uid " +
            std::to_string(::geteuid()) + ", group gid " +
            std::to_string(::getegid())})
    EXPECT_THAT(lines, ::testing::Contains(want)) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr(kBobShown)));
  // sshd is either asked or it is said why not.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\n(ok  |warn|FAIL) sshd: "));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kKeysTarget);
}

TEST_F(CheckCommandTest, AServerNotYetAuthorizedIsAFailThatSaysWhereToFixIt) {
  HttpTestServer service([](const ReceivedRequest&) {
    return Reply::status(403, "Forbidden", "server is not authorized yet\n");
  });
  // A password in the saved URL is never shown.
  const std::string url = service.url();
  writeState("http://admin:pw4@" + url.substr(url.find("//") + 2) + "/");
  writeKeys(kBob + "\n");
  const RunResult r = check();
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_THAT(linesOf(r.out),
              ::testing::Contains(
                  "FAIL service http://admin:***@" +
                  url.substr(url.find("//") + 2) +
                  "/: the server is not authorized yet: authorize it in the "
                  "key service's management portal (api request failed: "
                  "403 Forbidden: server is not authorized yet)"))
      << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("next sync")));
}

TEST_F(CheckCommandTest, ReportsTheServicesOtherFailuresAsSyncDoes) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"a blank key", 200, "[\"" + kAlice + "\", \"  \"]"},
      {"a key with a line break", 200, "[\"a\\nb\"]"},
      {"not JSON", 200, "[\"a\", nope"},
      {"a server error with escapes", 500, "broken \x1b[31mred\x07\n"},
      {"a redirect nowhere", 302, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer service([&c](const ReceivedRequest&) {
      return Reply::status(c.status, c.status == 200 ? "OK" : "Bad", c.body);
    });
    writeState(service.url() + "/");
    const RunResult synced = runClient({"sync"}, env());
    ASSERT_EQ(synced.exitStatus, 1);
    ASSERT_TRUE(synced.err.starts_with("error: ")) << synced.err;
    const std::string said = synced.err.substr(7, synced.err.size() - 8);
    const RunResult r = check();
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(linesOf(r.out), ::testing::Contains("FAIL service: " + said))
        << r.out;
  }
}

TEST_F(CheckCommandTest, ReportsStateFileProblems) {
  HttpTestServer service([](const ReceivedRequest&) {
    return Reply::status(200, "OK", "[]");
  });
  // Missing: nothing else can be asked of the service.
  RunResult r = check();
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_THAT(linesOf(r.out),
              ::testing::Contains("FAIL state file " + statePath() +
                                  ": open " + statePath() +
                                  ": No such file or directory"));
  EXPECT_THAT(r.out, Not(HasSubstr("service")));
  EXPECT_FALSE(std::filesystem::exists(path("home")));

  // Readable by others: a warning, and the check goes on.
  writeState(service.url() + "/");
  ASSERT_EQ(::chmod(statePath().c_str(), 0644), 0);
  r = check();
  EXPECT_THAT(linesOf(r.out),
              ::testing::Contains("warn state file " + statePath() +
                                  ": mode 0644, not 0600: it holds the "
                                  "server key"));
  EXPECT_THAT(linesOf(r.out),
              ::testing::Contains("ok   service " + service.url() +
                                  "/: 0 keys"));
  EXPECT_THAT(linesOf(r.out),
              ::testing::Contains("warn authorized_keys " + keysPath() +
                                  ": does not exist yet (sync creates it "
                                  "when there are keys)"));
  EXPECT_EQ(service.requests().size(), 1u);
}

// The ledger, when there is one: its mode and owner, failed when a
// pruning sync would refuse it, with that sync's reason.
TEST_F(CheckCommandTest, ReportsTheLedgersModeAndOwnerAndWhetherPruningTakesIt) {
  HttpTestServer service([](const ReceivedRequest&) {
    return Reply::status(200, "OK", "[\"" + kBob + "\"]");
  });
  writeState(service.url() + "/");
  writeKeys(kBob + "\n");
  const std::string ledger = ledgerPathFor(statePath());
  const uid_t me = ::geteuid();
  const std::string mine = std::to_string(me);
  struct Case {
    const char* name;
    std::string content; // empty: no ledger
    mode_t mode;
    uid_t owner;
    std::string finding; // empty: none about the ledger
  };
  const Case cases[] = {
      {"none", "", 0600, me, ""},
      {"its own", serializeLedger(Ledger{}), 0600, me,
       "ok   ledger " + ledger + ": mode 0600, owner uid " + mine +
           ", readable and valid"},
      {"writable by the group", serializeLedger(Ledger{}), 0620, me,
       "FAIL ledger " + ledger + ": mode 0620, owner uid " + mine +
           ": sync --prune refuses it: " + ledger + ": writable by others" +
           std::string(kLedgerRecovery)},
      {"broken", "[]", 0600, me,
       "FAIL ledger " + ledger + ": mode 0600, owner uid " + mine +
           ": sync --prune refuses it: " + ledger +
           ": broken ledger: the ledger is not an object" +
           std::string(kLedgerRecovery)},
      {"another account's", serializeLedger(Ledger{}), 0600, 65534,
       "FAIL ledger " + ledger + ": mode 0600, owner uid 65534: sync --prune "
       "refuses it: " + ledger + ": owned by uid 65534" +
           std::string(kLedgerRecovery)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != me && me != 0) {
      std::cout << "not root: \"" << c.name << "\" is not tried\n";
      continue;
    }
    std::filesystem::remove(ledger);
    if (!c.content.empty()) {
      test::writeFile(ledger, c.content);
      ASSERT_EQ(::chmod(ledger.c_str(), c.mode), 0);
      ASSERT_EQ(::chown(ledger.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    const RunResult r = check();
    if (c.finding.empty()) {
      EXPECT_THAT(r.out, Not(HasSubstr("ledger"))) << r.out;
    } else {
      EXPECT_THAT(linesOf(r.out), ::testing::Contains(c.finding)) << r.out;
    }
  }
}

// Writable by others: refused whoever runs the test (a group-writable one
// may be allowed, when the group is the owner's own: real_sshd_test.cpp).
TEST_F(CheckCommandTest, AnSshDirectoryWritableByOthersFailsStrictModes) {
  HttpTestServer service([](const ReceivedRequest&) {
    return Reply::status(200, "OK", "[\"" + kBob + "\"]");
  });
  writeState(service.url() + "/");
  writeKeys(kBob + "\n");
  ASSERT_EQ(::chmod(path("home/.ssh").c_str(), 0707), 0);
  const RunResult r = check({"--authorized-keys", "home/.ssh/authorized_keys"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_THAT(r.out, ::testing::ContainsRegex(
                         "\nFAIL StrictModes: sshd refuses " + keysPath() +
                         " for [^\n]*: bad ownership or modes for directory " +
                         std::filesystem::canonical(path("home/.ssh"))
                             .string() +
                         "\n"));
  EXPECT_THAT(linesOf(r.out),
              ::testing::Contains("ok   next sync: nothing to add, 1 already "
                                  "in " +
                                  keysPath()));
}

} // namespace
} // namespace haldrin
