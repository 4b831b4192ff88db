// The check command as users run it: the built program against key
// services started on 127.0.0.1, with files in a temporary HOME. What it
// reports, that it reports the service's failures as sync does, and that
// it changes nothing at all.
#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <pwd.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "http_test_server.h"
#include "client_home.h"
#include "ledger.h"
#include "process_util.h"
#include "sshd_config.h"
#include "sshd_places.h"
#include "state_file.h"
#include "test_names.h"
#include "placement.h"
#include "test_util.h"
#include "throwaway_account.h"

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

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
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

  struct Document {
    nlohmann::json json;
    std::vector<std::string> codes; // of its findings, in order
  };

  // Runs check --json with `args`, beside `text`, the text run of the same
  // `args`, and holds that it changed nothing and said nothing on standard
  // error, that its output is one JSON document on one line fit for a
  // terminal and free of the two keys, that its findings are the lines of
  // the text run, in order, with the same level and message, that its
  // status is the text run's, and that each code has the promised form and
  // is in the manual page's table, with the level it came with.
  Document jsonBeside(const RunResult& text, std::vector<std::string> args) {
    args.insert(args.begin(), "check");
    args.push_back("--json");
    const auto before = snapshot(dir());
    const RunResult r = runClient(args, env());
    EXPECT_EQ(snapshot(dir()), before) << "check --json changed something";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, text.exitStatus) << r.out;
    EXPECT_TRUE(r.out.ends_with('\n')) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(test::firstUnprintable(r.out.substr(0, r.out.size() - 1)),
              std::string::npos)
        << r.out;
    for (const char* secret : {kUserKey, kServerKey, "pw4"})
      EXPECT_THAT(r.out, Not(HasSubstr(secret)));

    Document doc;
    try {
      doc.json = nlohmann::json::parse(r.out);
    } catch (const nlohmann::json::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << r.out;
      return doc;
    }
    EXPECT_TRUE(doc.json.is_object()) << r.out;
    EXPECT_EQ(doc.json.size(), 2u) << r.out;
    if (!doc.json.contains("findings") || !doc.json["findings"].is_array()) {
      ADD_FAILURE() << "no list of findings: " << r.out;
      return doc;
    }
    const std::map<std::string, std::string> words = {
        {"ok", "ok   "}, {"warn", "warn "}, {"fail", "FAIL "}};
    const std::regex form("[a-z]+(-[a-z]+)*(\\.[a-z]+(-[a-z]+)*)+");
    const std::string& manual = manualPage();
    std::vector<std::string> lines;
    for (const nlohmann::json& finding : doc.json["findings"]) {
      if (!finding.is_object()) {
        ADD_FAILURE() << "not an object: " << finding;
        continue;
      }
      EXPECT_EQ(finding.size(), 3u) << finding;
      const std::string level = finding.value("level", "");
      const std::string code = finding.value("code", "");
      const auto word = words.find(level);
      EXPECT_NE(word, words.end()) << finding;
      lines.push_back((word != words.end() ? word->second : level) +
                      finding.value("message", ""));
      EXPECT_TRUE(std::regex_match(code, form)) << code;
      // As the manual page writes it: "\-" for each hyphen.
      std::string written;
      for (const char c : code)
        written += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(manual.find("\n.B " + written + "\n(" + level + ")"),
                std::string::npos)
          << "the manual page's table of codes lacks " << code << " ("
          << level << ")";
      doc.codes.push_back(code);
    }
    EXPECT_EQ(lines, linesOf(text.out));
    return doc;
  }

  // check(args) and jsonBeside, run after it with the same `args`.
  std::pair<RunResult, Document> checkBoth(std::vector<std::string> args = {}) {
    RunResult text = check(args);
    Document doc = jsonBeside(text, args);
    return {std::move(text), std::move(doc)};
  }

  static const std::string& manualPage() {
    static const std::string page =
        test::readFile(HALDRIN_SOURCE_DIR "/doc/haldrin-client.1");
    return page;
  }
};

// The codes that start with one of `prefixes`, in their order.
std::vector<std::string> codesAbout(const std::vector<std::string>& codes,
                                    const std::vector<std::string>& prefixes) {
  std::vector<std::string> found;
  for (const std::string& code : codes)
    if (std::any_of(prefixes.begin(), prefixes.end(),
                    [&](const std::string& p) { return code.starts_with(p); }))
      found.push_back(code);
  return found;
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
      // Shown whole, as the error line shows it: a finding has no cap of
      // its own.
      {"a long server error", 500, std::string(60'000, 'x') + "\x1b[31m"},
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
  // Missing: nothing else can be asked of the service, and a newcomer is
  // told to register; a path of their own goes into the command.
  RunResult r = check();
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_THAT(linesOf(r.out),
              ::testing::Contains("FAIL state file " + statePath() +
                                  ": open " + statePath() +
                                  ": No such file or directory: this server "
                                  "is not registered; run: haldrin-client "
                                  "register USER-KEY"));
  EXPECT_THAT(r.out, Not(HasSubstr("service")));
  EXPECT_FALSE(std::filesystem::exists(path("home")));
  const std::string elsewhere = path("nowhere/state.json");
  r = check({"--state", elsewhere});
  EXPECT_THAT(linesOf(r.out),
              ::testing::Contains("FAIL state file " + elsewhere + ": open " +
                                  elsewhere +
                                  ": No such file or directory: this server "
                                  "is not registered; run: haldrin-client "
                                  "register USER-KEY --state " + elsewhere));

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

// A comment may hold U+2028 or U+2029, where some log viewers start a new
// line: neither check's report nor sync's account of what it added shows
// one as it is, so that no comment adds a line of its own making to either.
TEST_F(CheckCommandTest, AKeyCommentCannotStartALineOfItsOwn) {
  HttpTestServer service([](const ReceivedRequest&) {
    return Reply::status(200, "OK",
                         "[\"" + kAlice + "\\u2028ok   + forged\\u2029x\"]");
  });
  writeState(service.url() + "/");
  writeKeys(kBob + "\n");
  const std::string shown =
      kAliceShown + "\\xe2\\x80\\xa8ok   + forged\\xe2\\x80\\xa9x";

  const RunResult checked = check();
  EXPECT_THAT(linesOf(checked.out), ::testing::Contains("ok   + " + shown))
      << checked.out;

  const RunResult synced = runClient({"sync", "--verbose"}, env());
  ASSERT_EQ(synced.exitStatus, 0) << synced.err;
  EXPECT_THAT(linesOf(synced.err), ::testing::Contains("added: " + shown))
      << synced.err;
}

// check --json, for each setup: the text report's findings, each with the
// code of its kind, whatever its message says.
TEST_F(CheckCommandTest, JsonGivesEachFindingTheCodeOfItsKind) {
  struct Case {
    const char* name;
    int status; // the service's answer
    std::string body;
    bool registered; // a state file
    bool keyFile;    // an authorized_keys file, with kBob
    std::function<void()> prepare;
    std::vector<std::string> about; // the codes compared: their prefixes
    std::vector<std::string> want;
    std::vector<std::string> asRoot; // when root's differ from `want`
  };
  const std::string ledger = ledgerPathFor(statePath());
  const Case cases[] = {
      {"not registered", 200, "[]", false, true, [] {},
       {"state.", "ledger.", "service.", "next-sync."},
       {"state.not-registered"}, {}},
      {"not authorized yet", 403, "server is not authorized yet\n", true,
       true, [] {}, {"state.", "service.", "next-sync."},
       {"state.readable", "service.not-authorized"}, {}},
      {"another failure of the service", 500, "broken\n", true, true, [] {},
       {"service.", "next-sync."}, {"service.failed"}, {}},
      {"no key file", 200, "[\"" + kAlice + "\"]", true, false, [] {},
       {"next-sync.", "keys."},
       {"next-sync.adds-key", "next-sync.summary", "keys.missing"}, {}},
      {"a line that holds no key", 200,
       "[\"" + kAlice + "\", \"not a key\"]", true, true, [] {},
       {"next-sync."},
       {"next-sync.adds-key", "next-sync.adds-unusable-line",
        "next-sync.summary"},
       {}},
      {"a state file others may read", 200, "[]", true, true,
       [&] { ASSERT_EQ(::chmod(statePath().c_str(), 0644), 0); },
       {"state."}, {"state.readable", "state.not-private"}, {}},
      {"a broken ledger", 200, "[]", true, true,
       [&] {
         test::writeFile(ledger, "[]");
         ASSERT_EQ(::chmod(ledger.c_str(), 0600), 0);
       },
       {"ledger."}, {"ledger.refused"}, {}},
      {"an .ssh directory others may write", 200, "[]", true, true,
       [&] { ASSERT_EQ(::chmod(path("home/.ssh").c_str(), 0707), 0); },
       {"keys."},
       {"keys.present", "keys.readable", "keys.strict-modes-refused"},
       // which sync as root refuses too, before the file's findings
       {"keys.path-refused", "keys.present", "keys.readable",
        "keys.strict-modes-refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path("home"));
    HttpTestServer service([&c](const ReceivedRequest&) {
      return Reply::status(c.status, c.status == 200 ? "OK" : "No", c.body);
    });
    if (c.registered)
      writeState(service.url() + "/");
    if (c.keyFile)
      writeKeys(kBob + "\n");
    ASSERT_NO_FATAL_FAILURE(c.prepare());
    const auto [text, doc] = checkBoth();
    EXPECT_EQ(codesAbout(doc.codes, c.about),
              ::geteuid() == 0 && !c.asRoot.empty() ? c.asRoot : c.want)
        << text.out;
  }
}

// What the document is about: the account the key file is for, as the
// account database names it, and the paths check looked at, escaped as
// the findings are.
TEST_F(CheckCommandTest, JsonNamesTheAccountAndThePathsItLookedAt) {
  HttpTestServer service([](const ReceivedRequest&) {
    return Reply::status(200, "OK", "[]");
  });
  const struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr) << "the test's account has no entry";
  const std::string myName = me->pw_name;
  const std::optional<uid_t> stranger = test::unusedUid();
  const std::string escaped = path("st\x1b[2Jate.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> prepare;
    std::optional<uid_t> uid; // nullopt: the case is not tried
    nlohmann::json account, stateFile, list;
  };
  const Case cases[] = {
      {"the running account's own file", {}, [] {}, ::geteuid(),
       {{"name", myName}, {"uid", ::geteuid()}}, statePath(),
       "/var/lib/haldrin-client/keys/" + myName + "/authorized_keys"},
      {"a path with an escape", {"--state", escaped}, [] {}, ::geteuid(),
       {{"name", myName}, {"uid", ::geteuid()}},
       path("st\\x1b[2Jate.json"),
       "/var/lib/haldrin-client/keys/" + myName + "/authorized_keys"},
      // As root: a file in a directory of a uid that has no account.
      {"a uid without an account", {},
       [&] {
         ASSERT_EQ(::chown(path("home/.ssh").c_str(), *stranger, *stranger),
                   0);
       },
       ::geteuid() == 0 ? stranger : std::nullopt,
       {{"name", nullptr}, {"uid", stranger.value_or(0)}}, statePath(),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.uid) {
      std::cout << "needs root and an unused uid: \"" << c.name
                << "\" is not tried\n";
      continue;
    }
    std::filesystem::remove_all(path("home"));
    writeState(service.url() + "/");
    writeKeys(kBob + "\n");
    ASSERT_NO_FATAL_FAILURE(c.prepare());
    const auto [text, doc] = checkBoth(c.args);
    const nlohmann::json want = {{"account", c.account},
                                 {"state_file", c.stateFile},
                                 {"authorized_keys", keysPath()},
                                 {"published_list", c.list}};
    EXPECT_EQ(doc.json.value("subject", nlohmann::json()), want)
        << text.out;
  }
}

// The user timer's link lies in the account's home, where root can see
// what the account cannot: there, check as root looks as the account, and
// says what the account's own run of check says, whether or not the
// account may look.
TEST_F(CheckCommandTest, LooksForTheUserTimerAsTheAccountItself) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: a directory the account cannot search in "
                    "its home";
  if (::access("/usr/bin/systemctl", X_OK) != 0 &&
      ::access("/bin/systemctl", X_OK) != 0)
    GTEST_SKIP() << "check says nothing of timers without systemctl";
  const std::string wants =
      "systemd/user/timers.target.wants/haldrin-client-sync.timer";
  struct stat st {};
  if (::lstat(("/etc/" + wants).c_str(), &st) == 0)
    GTEST_SKIP() << "the user timer is enabled for every account here";
  for (const char* program : {"useradd", "userdel"})
    if (test::findProgram(program).empty())
      GTEST_SKIP() << program << " is not installed";
  const std::optional<uid_t> other = test::unusedUid();
  if (!other)
    GTEST_SKIP() << "no unused uid in 60000-64999";
  // The account must reach its home through the test's directory.
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  const std::string name = "hctmr" + std::to_string(::getpid() % 100000);
  const std::string home = path("account");
  test::ThrowawayAccount account(name, home);
  if (!account.error().empty())
    GTEST_SKIP() << "cannot add an account: " << account.error();
  ASSERT_EQ(account.makeHome(), "");
  const std::string config = home + "/.config";
  const std::string link = config + "/" + wants;
  std::filesystem::create_directories(
      std::filesystem::path(link).parent_path());
  ASSERT_EQ(::symlink("/usr/lib/systemd/user/haldrin-client-sync.timer",
                      link.c_str()),
            0);
  const test::ProgramCopy program(HALDRIN_CLIENT_PATH, account.uid());
  ASSERT_EQ(program.error(), "");

  const std::string keys = home + "/.ssh/authorized_keys";
  const std::string who =
      name + " (uid " + std::to_string(account.uid()) + ")";
  const auto scheduling = [](const std::string& out) {
    std::vector<std::string> said;
    for (const std::string& line : linesOf(out))
      if (line.find(" scheduling: ") != std::string::npos)
        said.push_back(line);
    return said;
  };
  struct Row {
    const char* name;
    uid_t configOwner; // of ~/.config, mode 0700
    std::string want;
  };
  const Row rows[] = {
      {"the account's own configuration", account.uid(),
       "ok   scheduling: the user timer haldrin-client-sync.timer of " + who +
           " is enabled"},
      {"a configuration of another uid's, which the account cannot search",
       *other,
       "warn scheduling: neither haldrin-client-sync@" + name +
           ".timer nor the user timer haldrin-client-sync.timer of " + who +
           " is enabled: nothing runs sync by itself"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::chown(config.c_str(), row.configOwner, row.configOwner), 0);
    ASSERT_EQ(::chmod(config.c_str(), 0700), 0);
    // The account's own run: the home from the account database, and its
    // configuration there, as its user manager reads it.
    RunOptions own = env();
    own.asUid = account.uid();
    own.env["HOME"] = home;
    own.env["XDG_CONFIG_HOME"] = std::nullopt;
    const char* asan = std::getenv("ASAN_OPTIONS");
    own.env["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    const RunResult byAccount =
        test::runProgram(program.path(), {"check", "--authorized-keys", keys},
                         own);
    ASSERT_EQ(byAccount.startError, "");
    const RunResult byRoot = check({"--authorized-keys", keys});
    EXPECT_EQ(scheduling(byAccount.out), std::vector<std::string>{row.want})
        << byAccount.out;
    EXPECT_EQ(scheduling(byRoot.out), scheduling(byAccount.out))
        << byRoot.out;
  }
}

// check on the published list, as root, with a publish directory where
// sshd's rule can hold: a root-owned 0755 directory under /run (sshd
// refuses /tmp's mode), made for each test and removed after it, as sync
// --publish's own tests make it. The subject is root unless a test names
// an account's file.
class CheckPublishedListTest : public CheckCommandTest {
protected:
  void SetUp() override {
    CheckCommandTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(publish_.make(false));
    if (IsSkipped())
      return;
    service_.emplace([](const ReceivedRequest&) {
      return Reply::status(200, "OK",
                           "[\"" + kAlice + "\", \"" + kBob + "\"]");
    });
    writeState(service_->url() + "/");
  }

  // check with the test's publish directory, which it must leave as it
  // was too.
  RunResult checkList(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--publish-dir", publish_.base});
    const auto before = snapshot(publish_.base);
    const RunResult r = check(args);
    EXPECT_EQ(snapshot(publish_.base), before)
        << "check changed the publish directory";
    return r;
  }

  // checkList(args) and jsonBeside, run after it with the same `args`.
  std::pair<RunResult, Document>
  checkListBoth(std::vector<std::string> args = {}) {
    RunResult text = checkList(args);
    args.insert(args.end(), {"--publish-dir", publish_.base});
    const auto before = snapshot(publish_.base);
    Document doc = jsonBeside(text, args);
    EXPECT_EQ(snapshot(publish_.base), before)
        << "check --json changed the publish directory";
    return {std::move(text), std::move(doc)};
  }

  RunResult sync(std::vector<std::string> args) {
    args.insert(args.begin(), "sync");
    return runClient(args, env());
  }

  // The list as sync --publish writes it for root, `age` seconds ago.
  void publish(std::time_t age) {
    const RunResult r = sync(publish_.args());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const struct timespec when[2] = {{::time(nullptr) - age, 0},
                                     {::time(nullptr) - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, publish_.list.c_str(), when, 0), 0);
  }

  std::optional<HttpTestServer> service_;
  test::RootPublishPlaces publish_;
};

// The lines that name something under `dir`, but for sshd's
// AuthorizedKeysFile, which depends on the machine's sshd here (its
// findings are tested with a configuration of the test's own below).
std::vector<std::string> linesAbout(const std::string& out,
                                    const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& line : linesOf(out))
    if (line.find(dir) != std::string::npos &&
        line.find(" sshd: AuthorizedKeysFile ") == std::string::npos)
      found.push_back(line);
  return found;
}

TEST_F(CheckPublishedListTest, ReportsWhetherTheListIsInUseItsAgeAndItsKeys) {
  const std::string root = "root (uid 0)";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> want;
    // The codes of the list's findings and of the missing key file's.
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {"no account directory", [] {},
       {"ok   published list: not in use (" + publish_.list +
        " does not exist)"},
       {"keys.missing", "list.not-in-use"}},
      {"the account's directory without a list",
       [&] { ASSERT_EQ(::mkdir(publish_.accountDir.c_str(), 0700), 0); },
       {"warn published list " + publish_.list +
        ": does not exist yet (sync --publish writes it)"},
       {"keys.missing", "list.missing"}},
      {"a directory where sshd would refuse a list",
       [&] {
         ASSERT_EQ(::mkdir(publish_.accountDir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(publish_.accountDir.c_str(), 0757), 0);
       },
       {"warn published list " + publish_.list +
            ": does not exist yet (sync --publish writes it)",
        "warn StrictModes: sshd would refuse a list in " + publish_.accountDir +
            " for " + root +
            ", and sync --publish does not write it there: bad ownership "
            "or modes for directory " + publish_.accountDir},
       {"keys.missing", "list.missing", "list.directory-refused"}},
      {"a list sync --publish wrote 10 minutes ago",
       [&] {
         ASSERT_EQ(::mkdir(publish_.accountDir.c_str(), 0700), 0);
         publish(10 * 60);
       },
       {"ok   published list " + publish_.list + ": 2 keys, updated 10 min ago",
        "ok   StrictModes: sshd accepts " + publish_.list +
            " and its directories for " + root},
       {"keys.missing-list-in-use", "list.updated",
        "list.strict-modes-accepted"}},
      {"a list nothing published for 3 hours",
       [&] {
         ASSERT_EQ(::mkdir(publish_.accountDir.c_str(), 0700), 0);
         publish(3 * 60 * 60 + 30);
       },
       {"warn published list " + publish_.list +
            ": 2 keys, updated 3 h ago: is a timer running sync --publish "
            "for " + root + "?",
        "ok   StrictModes: sshd accepts " + publish_.list +
            " and its directories for " + root},
       {"keys.missing-list-in-use", "list.stale",
        "list.strict-modes-accepted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(publish_.accountDir);
    c.prepare();
    const auto [r, doc] = checkListBoth();
    EXPECT_EQ(linesAbout(r.out, publish_.base), c.want) << r.out;
    EXPECT_EQ(codesAbout(doc.codes, {"list.", "keys.missing"}), c.codes)
        << r.out;
  }
}

// sync --publish alone never writes the home's file: with a list there,
// its absence is no warning.
TEST_F(CheckPublishedListTest, AMissingKeyFileIsFineWhileAListHoldsTheKeys) {
  const std::string missing =
      "authorized_keys " + keysPath() + ": does not exist";
  ASSERT_FALSE(std::filesystem::exists(keysPath()));
  RunResult r = checkList();
  EXPECT_THAT(linesOf(r.out),
              ::testing::Contains("warn " + missing +
                                  " yet (sync creates it when there are "
                                  "keys)"))
      << r.out;

  ASSERT_EQ(::mkdir(publish_.accountDir.c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(publish(0));
  ASSERT_FALSE(std::filesystem::exists(keysPath()));
  r = checkList();
  EXPECT_THAT(linesOf(r.out),
              ::testing::Contains("ok   " + missing +
                                  " (the published list holds the "
                                  "service's keys)"))
      << r.out;
}

// A list in the layout the system unit makes is accepted; one whose
// directory others may write is refused, and check fails. Which layouts
// sshd's rule refuses is strict_modes_test's table.
TEST_F(CheckPublishedListTest, SaysWhetherSshdAcceptsTheList) {
  struct Case {
    mode_t accountDirMode;
    std::string want;
    bool fails; // check's status is 1; else other findings decide it
  };
  const Case cases[] = {
      {0700,
       "ok   StrictModes: sshd accepts " + publish_.list +
           " and its directories for root (uid 0)",
       false},
      {0757,
       "FAIL StrictModes: sshd refuses " + publish_.list +
           " for root (uid 0): bad ownership or modes for directory " +
           publish_.accountDir,
       true},
  };
  ASSERT_EQ(::mkdir(publish_.accountDir.c_str(), 0700), 0);
  test::writeFile(publish_.list, kAlice + "\n");
  ASSERT_EQ(::chmod(publish_.list.c_str(), 0644), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_EQ(::chmod(publish_.accountDir.c_str(), c.accountDirMode), 0);
    const RunResult r = checkList();
    EXPECT_THAT(linesOf(r.out), ::testing::Contains(c.want)) << r.out;
    if (c.fails) {
      EXPECT_EQ(r.exitStatus, 1) << r.out;
    }
  }
}

// Switching a file that sync --prune kept to the published list leaves
// the keys merged before in the file: check counts them, by the ledger,
// and only once the list is in use.
TEST_F(CheckPublishedListTest, WarnsOfKeysEarlierSyncsMergedOnceListIsInUse) {
  writeKeys("# by hand\n");
  RunResult r = sync({"--prune"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_EQ(test::readFile(keysPath()),
            "# by hand\n" + kAlice + "\n" + kBob + "\n");
  ASSERT_EQ(::mkdir(publish_.accountDir.c_str(), 0700), 0);
  const auto warning = [&](int n) {
    return "warn authorized_keys " + keysPath() + ": still holds " +
           std::to_string(n) +
           " keys that earlier syncs merged into it (the ledger says so), "
           "which the published list does not revoke: remove them from the "
           "file, or keep pruning it with sync --publish --prune "
           "--authorized-keys " + keysPath();
  };

  r = checkList();
  EXPECT_THAT(r.out, Not(HasSubstr("earlier syncs merged"))) << r.out;

  r = sync(publish_.args());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  r = checkList();
  EXPECT_THAT(linesOf(r.out), ::testing::Contains(warning(2))) << r.out;

  // A key removed by hand no longer counts; a hand line never did.
  writeKeys("# by hand\n" + kBob + "\n");
  r = checkList();
  EXPECT_THAT(linesOf(r.out), ::testing::Contains(warning(1))) << r.out;
  writeKeys("# by hand\n");
  r = checkList();
  EXPECT_THAT(r.out, Not(HasSubstr("earlier syncs merged"))) << r.out;
}

// What sshd -T says, with the configuration in a `Match User` drop-in for
// an account of the test's own, as the real-sshd test sets it: whether it
// names the list, and whether a key file it does not read is then a
// failure.
TEST_F(CheckPublishedListTest, SaysWhetherSshdReadsTheList) {
  const char* const dropInDir = test::kSshdDropInDir;
  if (::access(std::string(kSshdPath).c_str(), X_OK) != 0 ||
      !std::filesystem::is_directory(dropInDir))
    GTEST_SKIP() << "needs Debian's sshd (scripts/bootstrap test)";
  for (const char* program : {"useradd", "userdel"})
    if (test::findProgram(program).empty())
      GTEST_SKIP() << program << " is not installed";
  // The account must reach its home through the test's directory.
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  const std::string name = "hcchk" + std::to_string(::getpid() % 100000);
  const std::string home = path("account");
  test::ThrowawayAccount account(name, home);
  if (!account.error().empty())
    GTEST_SKIP() << "cannot add an account: " << account.error();
  ASSERT_EQ(account.makeHome(), "");
  const std::string keys = home + "/.ssh/authorized_keys";

  // The account's list, as the system unit and sync leave it.
  const std::string accountDir = publish_.base + "/" + name;
  const std::string list = accountDir + "/authorized_keys";
  ASSERT_EQ(::mkdir(accountDir.c_str(), 0700), 0);
  test::writeFile(list, kAlice + "\n");
  ASSERT_EQ(::chmod(list.c_str(), 0600), 0);
  for (const std::string& part : {accountDir, list})
    ASSERT_EQ(::chown(part.c_str(), account.uid(), account.gid()), 0);
  // Written 10 minutes ago, so that its age reads the same in the text run
  // and in the JSON run after it ("10 min ago", where seconds would tick).
  const struct timespec written[2] = {{::time(nullptr) - 600, 0},
                                      {::time(nullptr) - 600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, list.c_str(), written, 0), 0);

  const test::PrivsepDirectory privsep;
  const test::SshdDropIn dropIn(std::string(dropInDir) +
                                "/zz-haldrin-check-" + name + ".conf");
  const std::string who =
      name + " (uid " + std::to_string(account.uid()) + ")";
  const std::string byName = publish_.base + "/%u/authorized_keys";
  struct Row {
    const char* name;
    std::string files; // the account's AuthorizedKeysFile
    std::vector<std::string> want;
    std::vector<std::string> codes; // of the same findings
  };
  const Row rows[] = {
      {"only the published list", byName,
       {"ok   sshd: AuthorizedKeysFile of " + who + " is " + byName +
            ", which does not include " + keys +
            ": sshd reads the published list instead",
        "ok   sshd: AuthorizedKeysFile of " + who +
            " includes the published list " + list},
       {"sshd.reading-list-instead", "sshd.reading-list"}},
      {"the home's file and the list", "%h/.ssh/authorized_keys " + byName,
       {"ok   sshd: AuthorizedKeysFile of " + who +
            " (%h/.ssh/authorized_keys " + byName + ") includes " + keys,
        "ok   sshd: AuthorizedKeysFile of " + who +
            " includes the published list " + list},
       {"sshd.reading-file", "sshd.reading-list"}},
      {"only the home's file", "%h/.ssh/authorized_keys",
       {"ok   sshd: AuthorizedKeysFile of " + who +
            " (%h/.ssh/authorized_keys) includes " + keys,
        "warn sshd: AuthorizedKeysFile of " + who +
            " is %h/.ssh/authorized_keys, which does not include the "
            "published list " + list +
            ": sshd does not read it, so its keys let no one in; add it to "
            "AuthorizedKeysFile"},
       {"sshd.reading-file", "sshd.not-reading-list"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dropIn.write("Match User " + name + "\n  AuthorizedKeysFile " +
                 row.files + "\n");
    const auto [r, doc] = checkListBoth({"--authorized-keys", keys});
    EXPECT_EQ(codesAbout(doc.codes, {"sshd.reading", "sshd.not-reading"}),
              row.codes)
        << r.out;
    std::vector<std::string> said;
    for (const std::string& line : linesOf(r.out))
      if (line.find(" sshd: AuthorizedKeysFile ") != std::string::npos)
        said.push_back(line);
    EXPECT_EQ(said, row.want) << r.out;
    EXPECT_THAT(linesOf(r.out),
                ::testing::Contains("ok   StrictModes: sshd accepts " + list +
                                    " and its directories for " + who))
        << r.out;
  }
}

} // namespace
} // namespace haldrin
