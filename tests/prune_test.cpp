// sync --prune and --verbose end to end: the built program run as a
// process, with a temporary HOME, against the dev key service (and, for the
// failures, servers that fail) on 127.0.0.1, with real files.
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "dev_service_process.h"
#include "external_servers.h"
#include "fingerprint.h"
#include "http_request.h"
#include "http_test_server.h"
#include "key_lines.h"
#include "ledger.h"
#include "client_home.h"
#include "process_util.h"
#include "state_file.h"
#include "test_names.h"
#include "test_util.h"

namespace haldrin {
namespace {

using Lines = std::vector<std::string>;

using test::digestsOf;
using test::ed25519Line;
using test::keyLine;

// A ledger as the program wrote it before digests: the lines themselves.
std::string version1Ledger(const std::string& keysPath, const Lines& lines) {
  return nlohmann::ordered_json{{"version", 1}, {"files", {{keysPath, lines}}}}
             .dump(2) +
         "\n";
}

const std::string kA = ed25519Line('a', "alice@laptop");
const std::string kB = ed25519Line('b', "bob@desktop");
const std::string kC = ed25519Line('c', "carol@tablet");
const std::string kHand = "# added by hand";

class PruneTest : public test::ClientHomeTest {
protected:
  void SetUp() override {
    ClientHomeTest::SetUp();
    if (test::devServicePath().empty())
      GTEST_SKIP() << test::kDevServiceNotBuilt;
  }

  // The account's own file (0) or a second one under the same state file,
  // whose path is not UTF-8 (1).
  std::string keysPath(int which = 0) const {
    return which == 0 ? ClientHomeTest::keysPath()
                      : path("srv/git\xff/.ssh/authorized_keys");
  }

  // Registers through the dev service (authorizing every server), so that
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

  // The ledger file's bytes; empty when there is none.
  std::string ledgerText() const {
    return test::readFile(ledgerPathFor(statePath()));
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
  std::optional<std::string> ledgerBefore{}; // written to the ledger first
  int file = 0;                      // which authorized_keys (0 or 1)
  // The file as given, relative to its own directory, where the run
  // starts; empty: its absolute path.
  std::string given{};
  bool prune = true;                 // sync --prune, or a plain sync
  Source source = Source::DevService;
  bool refuseRename = false;         // every rename fails (EACCES)
  int exitStatus = 0;
  Lines fileAfter{};
  Lines recorded{};                  // the lines the ledger records
  Lines removed{};                   // reported on standard error
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

TEST_F(PruneTest, RemovesOnlyLinesItAddedThatTheServiceDropped) {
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
      {"a ledger of the lines themselves is read and written anew",
       {{.service = {kA}, .fileBefore = Lines{kHand, kA, kB},
         .ledgerBefore = version1Ledger(keysPath(), {kA, kB}),
         .fileAfter = {kHand, kA}, .recorded = {kA}, .removed = {kB}}}},
      {"one read in the format before is written anew with nothing to change",
       {{.service = {kA, kB}, .fileBefore = Lines{kHand, kA, kB},
         .ledgerBefore = version1Ledger(keysPath(), {kA, kB}),
         .fileAfter = {kHand, kA, kB}, .recorded = {kA, kB}}}},
      {"two authorized_keys paths under one state file keep their own lines",
       {{.service = {kA}, .fileBefore = Lines{}, .file = 0,
         .fileAfter = {kA}, .recorded = {kA}},
        {.service = {kA, kB}, .fileBefore = Lines{kA}, .file = 1,
         .fileAfter = {kA, kB}, .recorded = {kB}},
        {.service = {kB}, .file = 0, .fileAfter = {kB}, .recorded = {kB},
         .removed = {kA}},
        {.service = {kB}, .file = 1, .fileAfter = {kA, kB},
         .recorded = {kB}}}},
      {"a file named relative to where the run starts is the same file",
       {{.service = {kA, kB}, .fileBefore = Lines{kHand},
         .given = "authorized_keys", .fileAfter = {kHand, kA, kB},
         .recorded = {kA, kB}},
        {.service = {kA}, .fileAfter = {kHand, kA}, .recorded = {kA},
         .removed = {kB}},
        {.service = {kC}, .given = "../.ssh/./authorized_keys",
         .fileAfter = {kHand, kC}, .recorded = {kC}, .removed = {kA}},
        {.service = {kB}, .fileAfter = {kHand, kB}, .recorded = {kB},
         .removed = {kC}}}},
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
    test::DevServiceProcess service(test::devServicePath(),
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
      if (step.ledgerBefore) {
        test::writeFile(ledgerPathFor(statePath()), *step.ledgerBefore);
        ASSERT_EQ(::chmod(ledgerPathFor(statePath()).c_str(), 0600), 0);
      }
      const Ledger before = ledger();

      const std::string given = step.given.empty() ? keys : step.given;
      std::vector<std::string> args = {"sync", "--authorized-keys", given};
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
        RunOptions o = env();
        if (!step.given.empty())
          o.workingDirectory = std::filesystem::path(keys).parent_path();
        r = runClient(args, o);
      }

      EXPECT_EQ(r.exitStatus, step.exitStatus) << r.err;
      EXPECT_EQ(test::readFile(keys), joined(step.fileAfter));
      const Ledger after = ledger();
      const std::string key = keys; // already absolute and clean
      const auto entry = after.files.find(key);
      EXPECT_EQ(entry == after.files.end() ? Lines{} : entry->second,
                digestsOf(step.recorded));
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
        // A pruning run leaves it in the present format.
        if (step.prune && step.exitStatus == 0) {
          EXPECT_TRUE(ledgerText().starts_with("{\n  \"version\": 2,\n"))
              << ledgerText();
        }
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
                             " SSH keys into " + given + "\n");
      } else {
        EXPECT_THAT(r.err, HasSubstr("error: "));
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

// Only a pruning run reads or writes the ledger: a run without --prune
// that adds keys leaves its bytes as they are, whether it holds what a
// pruning run recorded (a save there would key it wrongly) or is broken.
TEST_F(PruneTest, WithoutPruneTheLedgerIsNeitherReadNorWritten) {
  test::DevServiceProcess service(test::devServicePath(),
                                  {"--authorize-all"});
  ASSERT_EQ(service.error(), "");
  registerWith(service);
  serve(service, {kA});
  ASSERT_EQ(runClient({"sync", "--prune"}, env()).exitStatus, 0);
  const std::string recorded = ledgerText();
  ASSERT_EQ(ledger().files.at(keysPath()), digestsOf({kA}));

  const std::string ledgerFile = ledgerPathFor(statePath());
  const std::string broken = R"({"version": 2, "files": [[]]})";
  Lines keys = {kA};
  char fill = 'd';
  for (const std::string& content : {recorded, broken}) {
    test::writeFile(ledgerFile, content);
    ASSERT_EQ(::chmod(ledgerFile.c_str(), 0600), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sync"},
          std::vector<std::string>{"sync", "--verbose"},
          std::vector<std::string>{"sync", "--prune=false"}}) {
      SCOPED_TRACE(args.back() + " with " + content);
      keys.push_back(ed25519Line(fill++, "new@host"));
      serve(service, keys);
      const RunResult r = runClient(args, env());
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_EQ(test::readFile(keysPath()), joined(keys));
      EXPECT_EQ(ledgerText(), content);
    }
  }
}

// A ledger that is refused as it stands stops a pruning run before the
// request, with authorized_keys and the ledger as they were, and says how
// to go on; going that way, the next run succeeds.
TEST_F(PruneTest, ARefusedLedgerStopsTheRunBeforeAnythingAndSaysHowToGoOn) {
  HttpTestServer service([](const ReceivedRequest&) {
    return Reply::status(200, "OK", "[\"" + kB + "\"]");
  });
  writeState(service.url() + "/");
  const std::string ledgerFile = ledgerPathFor(statePath());
  const std::string valid = version1Ledger(keysPath(), {kA});
  const uid_t me = ::geteuid();
  const uid_t other = 65534;
  struct Case {
    const char* name;
    std::string content;
    std::uintmax_t size; // grown to this many bytes, when larger
    mode_t mode;
    uid_t owner;
    std::string error;
  };
  const Case cases[] = {
      {"broken", R"({"version": 2, "files": [{"path": "x", "sha256": []}]})",
       0, 0600, me, ": broken ledger: path \"x\" is not absolute and clean"},
      {"nested deeper than a ledger goes", std::string(1 << 20, '['), 0, 0600,
       me, ": broken ledger: nested deeper than the 4 levels of a ledger"},
      {"too large", valid, std::uintmax_t{65} << 20, 0600, me,
       ": larger than 64 MiB"},
      {"writable by the group", valid, 0, 0660, me, ": writable by others"},
      {"made by another account first", valid, 0, 0600, other,
       ": owned by uid " + std::to_string(other)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != me && me != 0) {
      std::cout << "not root: \"" << c.name << "\" is not tried\n";
      continue;
    }
    test::writeFile(keysPath(), kHand + "\n" + kA + "\n");
    test::writeFile(ledgerFile, c.content);
    if (c.size > c.content.size())
      std::filesystem::resize_file(ledgerFile, c.size);
    ASSERT_EQ(::chmod(ledgerFile.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(ledgerFile.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    const std::size_t requests = service.requests().size();
    const std::uintmax_t size = std::filesystem::file_size(ledgerFile);

    const RunResult r = runClient({"sync", "--prune"}, env());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + ledgerFile + c.error +
                         std::string(kLedgerRecovery) + "\n");
    EXPECT_EQ(service.requests().size(), requests);
    EXPECT_EQ(test::readFile(keysPath()), kHand + "\n" + kA + "\n");
    EXPECT_EQ(std::filesystem::file_size(ledgerFile), size);
    if (c.size == 0) {
      EXPECT_EQ(test::readFile(ledgerFile), c.content);
    }

    // Deleted: what it recorded is hand-written from now on, and stays.
    std::filesystem::remove(ledgerFile);
    const RunResult next = runClient({"sync", "--prune"}, env());
    EXPECT_EQ(next.exitStatus, 0) << next.err;
    EXPECT_EQ(test::readFile(keysPath()), joined({kHand, kA, kB}));
    EXPECT_EQ(ledger().files.at(keysPath()), digestsOf({kB}));
    std::filesystem::remove(ledgerFile);
  }
}

// A ledger that its next run could not read is not written: the run that
// would have made it fails before authorized_keys changes, and deleting
// the ledger, as the error says, lets the next one go on.
TEST_F(PruneTest, ALedgerThatCouldNotBeReadBackIsNeverWritten) {
#if defined(__SANITIZE_ADDRESS__)
  // Reading a 64 MiB ledger takes a sanitizer build longer than the run's
  // deadline; LedgerFileTest holds the same limit on the library there.
  GTEST_SKIP() << "sanitizer build: a 64 MiB ledger outlasts the run deadline";
#endif
  HttpTestServer service([](const ReceivedRequest&) {
    return Reply::status(200, "OK", "[\"" + kA + "\"]");
  });
  writeState(service.url() + "/");
  const std::string ledgerFile = ledgerPathFor(statePath());
  {
    // Another file's entry, its path long enough to fill the ledger to a
    // few bytes short of the limit: readable, but with no room for one
    // more entry. (A long path rather than a million digests, which a
    // sanitizer build reads too slowly for the run's deadline.)
    Ledger full;
    full.files["/srv/many"].push_back(lineDigest("0"));
    const std::size_t size = serializeLedger(full).size();
    auto entry = full.files.extract(full.files.begin());
    entry.key() += std::string(kMaxLedgerBytes - size - 10, 'y');
    full.files.insert(std::move(entry));
    ASSERT_TRUE(saveLedger(ledgerFile, full));
    ASSERT_EQ(std::filesystem::file_size(ledgerFile), kMaxLedgerBytes - 10);
  }
  const std::string before = ledgerText();
  test::writeFile(keysPath(), kHand + "\n");

  const RunResult r = runClient({"sync", "--prune"}, env(60));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err,
              ::testing::MatchesRegex(
                  "error: " + ledgerFile +
                  ": cannot record the lines this run adds: the ledger "
                  "would be [0-9]+ bytes, more than the 67108864 bytes "
                  "\\(64 MiB\\) it may hold; delete it to go on: [^\n]*\n"));
  EXPECT_EQ(test::readFile(keysPath()), kHand + "\n");
  EXPECT_TRUE(ledgerText() == before);

  std::filesystem::remove(ledgerFile);
  const RunResult next = runClient({"sync", "--prune"}, env());
  EXPECT_EQ(next.exitStatus, 0) << next.err;
  EXPECT_EQ(test::readFile(keysPath()), joined({kHand, kA}));
  EXPECT_EQ(ledger().files.at(keysPath()), digestsOf({kA}));
}

// Two pruning runs with one state file at the same moment, each into its
// own authorized_keys: the ledger ends with what each of them recorded.
// The service holds both answers until both requests are in or a few
// seconds have passed, so that without turns on the ledger both runs would
// read it before either saved it.
TEST_F(PruneTest, TwoPruningRunsAtOnceEachKeepTheirRecords) {
  std::mutex mutex;
  std::condition_variable arrived;
  int requests = 0;
  auto answer = [&](const std::string& key) {
    return [&, key](const ReceivedRequest&) {
      std::unique_lock lock(mutex);
      ++requests;
      arrived.notify_all();
      arrived.wait_for(lock, std::chrono::seconds(3),
                       [&] { return requests >= 2; });
      return Reply::status(200, "OK", "[\"" + key + "\"]");
    };
  };
  HttpTestServer first(answer(kA));
  HttpTestServer second(answer(kB));
  writeState(first.url() + "/");
  test::writeFile(keysPath(0), kHand + "\n");
  test::writeFile(keysPath(1), kHand + "\n");

  RunResult results[2];
  std::thread runs[2];
  const std::string urls[2] = {first.url() + "/", second.url() + "/"};
  for (int i = 0; i < 2; ++i)
    runs[i] = std::thread([&, i] {
      results[i] = runClient({"sync", "--prune", "--api", urls[i],
                              "--authorized-keys", keysPath(i)},
                             env());
    });
  for (std::thread& run : runs)
    run.join();

  for (const RunResult& r : results)
    EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(test::readFile(keysPath(0)), joined({kHand, kA}));
  EXPECT_EQ(test::readFile(keysPath(1)), joined({kHand, kB}));
  const std::map<std::string, Lines> want = {{keysPath(0), digestsOf({kA})},
                                             {keysPath(1), digestsOf({kB})}};
  EXPECT_EQ(ledger().files, want);
}

// The ledger is written after the rename of authorized_keys; when that
// write fails, the change stands, is reported, and the run fails. The lines
// it did not record count as hand-written from then on: never removed.
TEST_F(PruneTest, LedgerThatCannotBeWrittenIsReportedAfterTheChange) {
  const std::string strace = test::findProgram("strace");
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed";
  test::DevServiceProcess service(test::devServicePath(),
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

  test::DevServiceProcess service(test::devServicePath(), {"--authorize-all"});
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
}

} // namespace
} // namespace haldrin
