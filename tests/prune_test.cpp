// sync --prune and --verbose end to end: the built program run as a
// process, with a temporary HOME, against the dev key service (and, for the
// failures, servers that fail) on 127.0.0.1, with real files.
#include <cstring>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <optional>
#include <sstream>

#include "dev_service_process.h"
#include "external_servers.h"
#include "fingerprint.h"
#include "http_request.h"
#include "http_test_server.h"
#include "ledger.h"
#include "client_home.h"
#include "process_util.h"
#include "state_file.h"
#include "test_util.h"

namespace haldrin {
namespace {

using test::HttpTestServer;
using test::ReceivedRequest;
using test::Reply;
using test::runClient;
using test::RunOptions;
using test::RunResult;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The SSH wire form of a string: its length in 4 bytes, then the bytes.
std::string sshString(std::string_view s) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((n >> shift) & 0xff);
  return out + std::string(s);
}

// A well-formed public key line of `type` whose blob holds `fields`.
std::string keyLine(std::string_view type, const Lines& fields,
                    std::string_view comment) {
  std::string blob = sshString(type);
  for (const std::string& field : fields)
    blob += sshString(field);
  return std::string(type) + " " + base64(blob) + " " + std::string(comment);
}

std::string ed25519(char fill, std::string_view comment) {
  return keyLine("ssh-ed25519", {std::string(32, fill)}, comment);
}

const std::string kA = ed25519('a', "alice@laptop");
const std::string kB = ed25519('b', "bob@desktop");
const std::string kC = ed25519('c', "carol@tablet");
const std::string kHand = "# added by hand";

class PruneTest : public test::ClientHomeTest {
protected:
  void SetUp() override {
    ClientHomeTest::SetUp();
#ifndef HALDRIN_DEV_SERVICE_PATH
    GTEST_SKIP() << "haldrin-dev-service is not built";
#endif
  }

  // The account's own file (0) or a second one under the same state file.
  std::string keysPath(int which = 0) const {
    return which == 0 ? ClientHomeTest::keysPath()
                      : path("srv/git/.ssh/authorized_keys");
  }

  // Registers through the dev service (authorising every server), so that
  // the state file names it.
  void registerWith(const test::DevServiceProcess& service) {
    const RunResult r =
        runClient({"register", "ABCD1234", "--api", service.url()}, env());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }

  // Sets the account's keys on the dev service to exactly `keys`.
  void serve(const test::DevServiceProcess& service, const Lines& keys) {
    const auto answer = test::httpRequest(
        "PUT", service.url() + "admin/accounts/ABCD1234/keys",
        nlohmann::json(keys).dump(), "application/json");
    ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  }

  Ledger ledger() const {
    auto read = loadLedger(ledgerPathFor(statePath()));
    EXPECT_TRUE(read) << read.error().text();
    return read ? *read : Ledger{};
  }
};

std::string joined(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines)
    out += line + "\n";
  return out;
}

// Where the keys come from in a step.
enum class Source {
  DevService,   // the dev service, serving the step's keys
  ClosedPort,   // nothing listens: the fetch fails
  BrokenAnswer, // a 200 whose JSON breaks off: the answer does not decode
};

struct Step {
  Lines service{};                   // the account's keys
  std::optional<Lines> fileBefore{}; // written to the file first
  int file = 0;                      // which authorized_keys (0 or 1)
  bool prune = true;                 // sync --prune, or a plain sync
  Source source = Source::DevService;
  bool refuseRename = false;         // every rename fails (EACCES)
  int exitStatus = 0;
  Lines fileAfter{};
  Lines recorded{};                  // the ledger's lines for the file
  Lines removed{};                   // reported on standard error
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

TEST_F(PruneTest, RemovesOnlyLinesItAddedThatTheServiceDropped) {
#ifdef HALDRIN_DEV_SERVICE_PATH
  const Scenario scenarios[] = {
      {"a key added under --prune and later dropped is removed",
       {{.service = {kA, kB}, .fileBefore = Lines{kHand},
         .fileAfter = {kHand, kA, kB}, .recorded = {kA, kB}},
        {.service = {kA}, .fileAfter = {kHand, kA}, .recorded = {kA},
         .removed = {kB}}}},
      {"a hand-written line equal to a service key is never removed",
       {{.service = {kA, kB}, .fileBefore = Lines{kB},
         .fileAfter = {kB, kA}, .recorded = {kA}},
        {.service = {kA}, .fileAfter = {kB, kA}, .recorded = {kA}},
        {.service = {kC}, .fileAfter = {kB, kC}, .recorded = {kC},
         .removed = {kA}}}},
      {"a key in the file before pruning started is never removed",
       {{.service = {kA}, .fileBefore = Lines{}, .prune = false,
         .fileAfter = {kA}, .recorded = {}},
        {.service = {kB}, .fileAfter = {kA, kB}, .recorded = {kB}},
        {.service = {kC}, .fileAfter = {kA, kC}, .recorded = {kC},
         .removed = {kB}}}},
      {"an empty answer removes nothing",
       {{.service = {kA, kB}, .fileBefore = Lines{kHand},
         .fileAfter = {kHand, kA, kB}, .recorded = {kA, kB}},
        {.service = {}, .fileAfter = {kHand, kA, kB}, .recorded = {kA, kB}}}},
      {"a failed fetch changes neither file nor ledger",
       {{.service = {kA, kB}, .fileBefore = Lines{},
         .fileAfter = {kA, kB}, .recorded = {kA, kB}},
        {.service = {kA}, .source = Source::ClosedPort, .exitStatus = 1,
         .fileAfter = {kA, kB}, .recorded = {kA, kB}}}},
      {"an answer that does not decode changes neither file nor ledger",
       {{.service = {kA, kB}, .fileBefore = Lines{},
         .fileAfter = {kA, kB}, .recorded = {kA, kB}},
        {.service = {kA}, .source = Source::BrokenAnswer, .exitStatus = 1,
         .fileAfter = {kA, kB}, .recorded = {kA, kB}}}},
      {"a refused rename changes neither file nor ledger",
       {{.service = {kA, kB}, .fileBefore = Lines{},
         .fileAfter = {kA, kB}, .recorded = {kA, kB}},
        {.service = {kA, kC}, .refuseRename = true, .exitStatus = 1,
         .fileAfter = {kA, kB}, .recorded = {kA, kB}},
        {.service = {kA, kC}, .fileAfter = {kA, kC}, .recorded = {kA, kC},
         .removed = {kB}}}},
      {"a line removed by hand and listed again is added and recorded again",
       {{.service = {kA, kB}, .fileBefore = Lines{kHand},
         .fileAfter = {kHand, kA, kB}, .recorded = {kA, kB}},
        {.service = {kA}, .fileBefore = Lines{kHand},
         .fileAfter = {kHand, kA}, .recorded = {kA}},
        {.service = {kA, kB}, .fileBefore = Lines{kHand},
         .fileAfter = {kHand, kA, kB}, .recorded = {kA, kB}},
        {.service = {kB}, .fileAfter = {kHand, kB}, .recorded = {kB},
         .removed = {kA}}}},
      {"two authorized_keys paths under one state file keep their own lines",
       {{.service = {kA}, .fileBefore = Lines{}, .file = 0,
         .fileAfter = {kA}, .recorded = {kA}},
        {.service = {kA, kB}, .fileBefore = Lines{kA}, .file = 1,
         .fileAfter = {kA, kB}, .recorded = {kB}},
        {.service = {kB}, .file = 0, .fileAfter = {kB}, .recorded = {kB},
         .removed = {kA}},
        {.service = {kB}, .file = 1, .fileAfter = {kA, kB},
         .recorded = {kB}}}},
  };
  const std::string strace = test::findProgram("strace");
  HttpTestServer broken([](const ReceivedRequest&) {
    return Reply::status(200, "OK", "[\"" + kA + "\", ");
  });
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/";

  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    std::filesystem::remove_all(path("home"));
    std::filesystem::remove_all(path("srv"));
    test::DevServiceProcess service(HALDRIN_DEV_SERVICE_PATH,
                                    {"--authorize-all"});
    ASSERT_EQ(service.error(), "");
    registerWith(service);
    if (HasFailure())
      return;
    int number = 0;
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE("step " + std::to_string(++number));
      if (step.refuseRename && strace.empty()) {
        std::cout << "strace is not installed: the refused rename of \""
                  << scenario.name << "\" is not tried\n";
        break;
      }
      serve(service, step.service);
      const std::string keys = keysPath(step.file);
      if (step.fileBefore)
        test::writeFile(keys, joined(*step.fileBefore));
      const Ledger before = ledger();

      std::vector<std::string> args = {"sync", "--authorized-keys", keys};
      if (step.prune)
        args.push_back("--prune");
      if (step.source == Source::ClosedPort)
        args.insert(args.end(), {"--api", closed});
      if (step.source == Source::BrokenAnswer)
        args.insert(args.end(), {"--api", broken.url() + "/"});
      RunResult r;
      if (step.refuseRename) {
        std::vector<std::string> traced = {
            "-f", "-qq", "-o", "/dev/null", "-e",
            "inject=rename,renameat,renameat2:error=EACCES",
            HALDRIN_CLIENT_PATH};
        traced.insert(traced.end(), args.begin(), args.end());
        RunOptions o = env();
        // LeakSanitizer cannot work under ptrace.
        o.env["ASAN_OPTIONS"] = "detect_leaks=0";
        r = test::runProgram(strace, traced, o);
      } else {
        r = runClient(args, env());
      }

      EXPECT_EQ(r.exitStatus, step.exitStatus) << r.err;
      EXPECT_EQ(test::readFile(keys), joined(step.fileAfter));
      const Ledger after = ledger();
      const std::string key = keys; // already absolute and clean
      const auto entry = after.files.find(key);
      EXPECT_EQ(entry == after.files.end() ? Lines{} : entry->second,
                step.recorded);
      // The other file's lines are left alone.
      for (const auto& [file, lines] : before.files) {
        if (file != key) {
          EXPECT_EQ(after.files.count(file) ? after.files.at(file) : Lines{},
                    lines)
              << file;
        }
      }
      if (std::filesystem::exists(ledgerPathFor(statePath()))) {
        EXPECT_EQ(test::fileMode(ledgerPathFor(statePath())), 0600u);
      }

      std::string wantErr;
      if (step.prune && step.service.empty() &&
          step.source == Source::DevService)
        wantErr += "the service listed no keys: nothing is pruned\n";
      for (const std::string& line : step.removed)
        wantErr += "removed: " + describeKeyLine(line) + "\n";
      if (step.exitStatus == 0) {
        EXPECT_EQ(r.err, wantErr);
        EXPECT_EQ(r.out, "Synced " + std::to_string(step.service.size()) +
                             " SSH keys into " + keys + "\n");
      } else {
        EXPECT_THAT(r.err, HasSubstr("error: "));
        EXPECT_EQ(r.out, "");
      }
    }
  }
#endif
}

TEST_F(PruneTest, WithoutTheNewOptionsTheLedgerIsNeitherReadNorWritten) {
#ifdef HALDRIN_DEV_SERVICE_PATH
  test::DevServiceProcess service(HALDRIN_DEV_SERVICE_PATH,
                                  {"--authorize-all"});
  ASSERT_EQ(service.error(), "");
  registerWith(service);
  serve(service, {kA});
  // A ledger that would stop any run that read it.
  const std::string ledgerFile = ledgerPathFor(statePath());
  test::writeFile(ledgerFile, "{\"version\": 1, \"files\": {\"x\": []}}");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sync"},
        std::vector<std::string>{"sync", "--verbose"},
        std::vector<std::string>{"sync", "--prune=false"}}) {
    const RunResult r = runClient(args, env());
    EXPECT_EQ(r.exitStatus, 0) << args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "Synced 1 SSH keys into " + keysPath() + "\n");
  }
  EXPECT_EQ(test::readFile(keysPath()), kA + "\n");
  EXPECT_EQ(test::readFile(ledgerFile),
            "{\"version\": 1, \"files\": {\"x\": []}}");

  // With --prune it stops the run before anything changes.
  serve(service, {kB});
  const RunResult r = runClient({"sync", "--prune"}, env());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + ledgerFile +
                       ": broken ledger: path \"x\" is not absolute and "
                       "clean\n");
  EXPECT_EQ(test::readFile(keysPath()), kA + "\n");
#endif
}

// The ledger is written after the rename of authorized_keys; when that
// write fails, the change stands, is reported, and the run fails. The lines
// it did not record count as hand-written from then on: never removed.
TEST_F(PruneTest, LedgerThatCannotBeWrittenIsReportedAfterTheChange) {
#ifdef HALDRIN_DEV_SERVICE_PATH
  const std::string strace = test::findProgram("strace");
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed";
  test::DevServiceProcess service(HALDRIN_DEV_SERVICE_PATH,
                                  {"--authorize-all"});
  ASSERT_EQ(service.error(), "");
  registerWith(service);
  serve(service, {kA, kB});
  ASSERT_EQ(runClient({"sync", "--prune"}, env()).exitStatus, 0);
  const std::string ledgerBefore = test::readFile(ledgerPathFor(statePath()));

  // The second rename of the run is the ledger's.
  serve(service, {kA, kC});
  RunOptions o = env();
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  const RunResult r = test::runProgram(
      strace,
      {"-f", "-qq", "-o", "/dev/null", "-e",
       "inject=renameat:error=EACCES:when=2", HALDRIN_CLIENT_PATH, "sync",
       "--prune", "--verbose"},
      o);
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("removed: " + describeKeyLine(kB) + "\n"));
  EXPECT_THAT(r.err, HasSubstr("added: " + describeKeyLine(kC) + "\n"));
  EXPECT_THAT(r.err, HasSubstr("\nerror: rename "));
  EXPECT_THAT(r.err, HasSubstr(ledgerPathFor(statePath()) + ": " +
                               std::strerror(EACCES) + "\n"));
  EXPECT_EQ(test::readFile(keysPath()), kA + "\n" + kC + "\n");
  EXPECT_EQ(test::readFile(ledgerPathFor(statePath())), ledgerBefore);

  // kC went unrecorded: it stays when the service drops it; kA, recorded
  // before, goes.
  serve(service, {kB});
  const RunResult next = runClient({"sync", "--prune"}, env());
  EXPECT_EQ(next.exitStatus, 0) << next.err;
  EXPECT_EQ(next.err, "removed: " + describeKeyLine(kA) + "\n");
  EXPECT_EQ(test::readFile(keysPath()), kC + "\n" + kB + "\n");
#endif
}

// The fingerprint of an authorized_keys line as `ssh-keygen -lf` prints it
// ("256 SHA256:... comment (ED25519)"): the line's key type as written, the
// fingerprint and the comment, as the program's report should show them.
struct KeygenView {
  std::string fingerprint, comment;
};

std::optional<KeygenView> keygenView(const std::string& keygen,
                                     const std::string& file,
                                     const std::string& line) {
  test::writeFile(file, line + "\n");
  const RunResult r = test::runProgram(keygen, {"-lf", file});
  if (r.exitStatus != 0)
    return std::nullopt;
  std::string out = r.out.substr(0, r.out.find('\n'));
  const std::size_t fp = out.find(' ');
  const std::size_t afterFp = out.find(' ', fp + 1);
  const std::size_t type = out.rfind(" (");
  if (fp == std::string::npos || afterFp == std::string::npos ||
      type == std::string::npos || type < afterFp)
    return std::nullopt;
  return KeygenView{out.substr(fp + 1, afterFp - fp - 1),
                    out.substr(afterFp + 1, type - afterFp - 1)};
}

TEST_F(PruneTest, VerboseNamesEveryKeyAsSshKeygenDoesAndHidesTheKeys) {
#ifdef HALDRIN_DEV_SERVICE_PATH
  const std::string keygen = test::findProgram("ssh-keygen");
  if (keygen.empty())
    GTEST_SKIP() << "ssh-keygen (openssh-client) is not installed";
  // Real keys of each kind ssh-keygen makes without hardware; the security
  // key's line is made by hand, as its key lives on a device.
  auto generate = [&](const std::vector<std::string>& kind,
                      const std::string& name) {
    std::vector<std::string> args = kind;
    args.insert(args.end(), {"-q", "-N", "", "-C", name + "@example", "-f",
                             path(name)});
    const RunResult r = test::runProgram(keygen, args);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::string pub = test::readFile(path(name) + ".pub");
    return pub.substr(0, pub.find('\n'));
  };
  struct Case {
    std::string line, type;
  };
  const std::vector<Case> cases = {
      {generate({"-t", "ed25519"}, "ed"), "ssh-ed25519"},
      {generate({"-t", "ecdsa", "-b", "256"}, "ecdsa"), "ecdsa-sha2-nistp256"},
      {generate({"-t", "rsa", "-b", "2048"}, "rsa"), "ssh-rsa"},
      {keyLine("sk-ssh-ed25519@openssh.com",
               {std::string(32, '\x17'), "ssh:"}, "sk@example"),
       "sk-ssh-ed25519@openssh.com"},
      {"command=\"echo a b\",no-pty " +
           generate({"-t", "ed25519"}, "options"),
       "ssh-ed25519"},
  };
  ASSERT_FALSE(HasFailure());
  Lines keys;
  std::string wantAdded;
  for (const Case& c : cases) {
    keys.push_back(c.line);
    const auto view = keygenView(keygen, path("one.pub"), c.line);
    ASSERT_TRUE(view) << "ssh-keygen -lf did not read: " << c.line;
    wantAdded += "added: " + c.type + " " + view->fingerprint + " " +
                 view->comment + "\n";
  }

  test::DevServiceProcess service(HALDRIN_DEV_SERVICE_PATH,
                                  {"--authorize-all"});
  ASSERT_EQ(service.error(), "");
  registerWith(service);
  serve(service, keys);
  test::writeFile(keysPath(), kHand + "\n");
  const std::string bytes = std::to_string(nlohmann::json(keys).dump().size());
  const std::string request = "request: GET " + service.url() +
                              "api/Sync/keys?serverKey=***&userKey=***\n";

  RunResult r = runClient({"sync", "--verbose"}, env());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "Synced 5 SSH keys into " + keysPath() + "\n");
  EXPECT_THAT(r.err, ::testing::MatchesRegex(
                         "request: GET [^\n]*\nanswer: 200 OK, " + bytes +
                         " bytes in [0-9]+ ms\n(.|\n)*"));
  EXPECT_EQ(r.err.substr(0, request.size()), request);
  const std::size_t added = r.err.find("added: ");
  ASSERT_NE(added, std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(added), wantAdded + "5 added, 0 removed, 0 unchanged\n");
  EXPECT_EQ(test::readFile(keysPath()), joined({kHand}) + joined(keys));
  // Neither key of the state file shows.
  const auto saved = loadState(statePath());
  ASSERT_TRUE(saved);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr(saved->ServerKey)));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr(saved->UserKey)));

  // Nothing new: every key counted unchanged, the file as it was.
  r = runClient({"sync", "-verbose=true"}, env());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::EndsWith("\n0 added, 0 removed, 5 unchanged\n"));
  EXPECT_EQ(test::readFile(keysPath()), joined({kHand}) + joined(keys));
#endif
}

} // namespace
} // namespace haldrin
