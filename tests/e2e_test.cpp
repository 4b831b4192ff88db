// register and sync end to end: the built program run as a process, with a
// temporary HOME, against key services started on 127.0.0.1.
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "dev_service_process.h"
#include "external_servers.h"
#include "http_request.h"
#include "http_test_server.h"
#include "keys.h"
#include "client_home.h"
#include "process_util.h"
#include "state_file.h"
#include "test_names.h"
#include "test_util.h"

namespace haldrin {
namespace {

const char* const kRegisteredTail =
    "Authorize this server in the management portal, then run `sync` to "
    "update authorized_keys.\n";

// The state file that writeState writes names the keys ABCD1234 /
// WXYZ5678.
class EndToEndTest : public test::ClientHomeTest {};

// A service that answers the register call with 200 and the keys call with
// `keysBody`, and records what it received.
class ScriptedService {
public:
  explicit ScriptedService(std::string keysBody = "[]", int registerStatus = 200)
      : server_([keysBody, registerStatus](const ReceivedRequest& r) {
          if (r.method == "POST")
            return registerStatus == 200
                       ? Reply::status(200, "OK")
                       : Reply::status(registerStatus, "Created", "stored\n");
          return Reply::status(200, "OK", keysBody);
        }) {}
  std::string url() const { return server_.url() + "/"; }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }

private:
  HttpTestServer server_;
};

TEST_F(EndToEndTest, RegisterSendsPrintsAndStoresTheSameServerKey) {
  ScriptedService service;
  auto r = runClient({"register", "ABCD1234", "--api", service.url() + "//",
                      "--name", "web <1> & \"x\""},
                     env());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/Sync/servers");
  EXPECT_EQ(post.headerValues("Content-Type"),
            std::vector<std::string>{"application/json"});
  ASSERT_EQ(post.body.size(), 85u) << post.body;
  const std::string serverKey = post.body.substr(35, 8);
  EXPECT_EQ(post.body, R"({"userKey":"ABCD1234","serverKey":")" + serverKey +
                           R"(","name":"web \u003c1\u003e \u0026 \"x\""})");
  EXPECT_EQ(post.header("Content-Length"), std::to_string(post.body.size()));

  EXPECT_EQ(r.out, "Registered server for user ABCD1234\n"
                   "Server key: " + serverKey + "\n"
                   "Saved state to " + statePath() + "\n" + kRegisteredTail);

  auto saved = loadState(statePath());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->ServerKey, serverKey);
  EXPECT_EQ(saved->UserKey, "ABCD1234");
  EXPECT_EQ(saved->APIBaseURL, service.url());
  EXPECT_EQ(saved->Name, "web <1> & \"x\"");
  EXPECT_EQ(test::fileMode(statePath()), 0600u);
}

TEST_F(EndToEndTest, EverySpellingOfTheUserKeyRegistersTheSameWay) {
  // "API" stands for the service's URL. A user key after the first option
  // would never be seen, so the key comes first wherever it is positional.
  struct Case {
    std::vector<std::string> args;
    std::string wantUserKey;
  };
  const Case cases[] = {
      {{"register", "ABCD1234", "--api", "API"}, "ABCD1234"},
      {{"ABCD1234", "--api", "API"}, "ABCD1234"},
      {{"register", "--api", "API", "--user-id", "ABCD1234"}, "ABCD1234"},
      {{"register", "ABCD1234", "--user-id", "KEY2KEY2", "--api", "API"},
       "KEY2KEY2"},
      {{"register", "ABCD1234", "ABCD1234", "--api", "API"}, "ABCD1234"},
      {{"register", " ABCD1234\t", "--api", "API"}, "ABCD1234"},
      // Command words are case-sensitive: this is an 8-byte user key.
      {{"Register", "--api", "API"}, "Register"},
      {{"--name=x", "--api", "API"}, "--name=x"},
  };
  for (const auto& c : cases) {
    ScriptedService service;
    std::vector<std::string> args = c.args;
    for (auto& arg : args)
      if (arg == "API")
        arg = service.url();
    auto r = runClient(args, env());
    ASSERT_EQ(r.exitStatus, 0) << c.args[0] << ": " << r.err;
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["userKey"], c.wantUserKey) << c.args[0];
    EXPECT_THAT(r.out, HasSubstr("Registered server for user " +
                                 c.wantUserKey + "\n"));
  }
}

// What a register run with the key from a file or standard input must
// show: with `wantError`, that line alone, nothing sent and nothing saved;
// without, ABCD1234 sent and saved, and masked in what was printed.
void expectKeyFileRun(const RunResult& r, const ScriptedService& service,
                      const std::string& statePath,
                      const std::string& wantError) {
  if (!wantError.empty()) {
    EXPECT_EQ(r.exitStatus, 1) << ::testing::PrintToString(r);
    EXPECT_EQ(r.err, "error: " + wantError + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(service.requests().size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(statePath));
    return;
  }
  ASSERT_EQ(r.exitStatus, 0) << ::testing::PrintToString(r);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["userKey"], "ABCD1234");
  EXPECT_THAT(r.out, StartsWith("Registered server for user ***\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("ABCD1234")));
  const auto saved = loadState(statePath);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->UserKey, "ABCD1234");
}

// A user key file as people get it right and wrong. Each refusal comes
// before anything is sent and names the path (and, for a file others can
// read, the fix); each file that is accepted registers the key it holds
// and keeps it out of what register prints.
TEST_F(EndToEndTest, UserKeyFileIsTakenOnlyWhenPrivateAndHoldingTheKeyAlone) {
  const std::string file = path("user-key");
  const auto write = [&](const std::string& content, mode_t mode) {
    test::writeFile(file, content);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  };
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string wantError; // "": registers ABCD1234
  };
  const std::string P = file;
  const Case cases[] = {
      {"missing", [] {}, "open " + P + ": No such file or directory"},
      {"a directory",
       [&] { std::filesystem::create_directory(file); },
       P + ": not a regular file"},
      {"a FIFO, never opened", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       P + ": not a regular file"},
      {"too large", [&] { write(std::string(1025, 'A'), 0600); },
       P + ": larger than 1024 bytes"},
      {"0644", [&] { write("ABCD1234\n", 0644); },
       P + ": readable by others (chmod 600 " + P + ")"},
      {"0640 with a group of another account",
       [&] {
         write("ABCD1234\n", 0640);
         ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1),
                           test::overflowGid()),
                   0);
       },
       P + ": readable by nogroup (chmod 600 " + P + ")"},
      {"0600 with an ACL that lets another account read",
       [&] {
         write("ABCD1234\n", 0600);
         const RunResult r = test::runProgram(
             test::findProgram("setfacl"), {"-m", "u:nobody:r", file});
         ASSERT_EQ(r.exitStatus, 0) << ::testing::PrintToString(r);
       },
       P + ": readable by nobody through its ACL (chmod 600 " + P + ")"},
      {"two lines", [&] { write("ABCD1234\nABCD1234\n", 0600); },
       P + ": more than the user key and one line break"},
      {"two line breaks", [&] { write("ABCD1234\n\n", 0600); },
       P + ": more than the user key and one line break"},
      {"empty", [&] { write("", 0600); },
       P + ": user id must be exactly 8 characters"},
      {"spaces around the key", [&] { write(" ABCD1234\n", 0600); },
       P + ": user id must be exactly 8 characters"},
      {"0600 with a line break", [&] { write("ABCD1234\n", 0600); }, ""},
      {"0600 without one", [&] { write("ABCD1234", 0600); }, ""},
      {"0400 with CRLF", [&] { write("ABCD1234\r\n", 0400); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(file);
    std::filesystem::remove(statePath());
    c.make();
    ScriptedService service;
    const RunResult r = runClient(
        {"register", "--user-id-file", file, "--api", service.url()}, env(10));
    expectKeyFileRun(r, service, statePath(), c.wantError);
  }
}

TEST_F(EndToEndTest, UserKeyFromStandardInputOrTheCommandLineButNotBoth) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string wantError; // "": registers ABCD1234 without showing it
  };
  const Case cases[] = {
      {{"--user-id-file", "-"}, "ABCD1234\r\n", ""},
      {{"--user-id-file", "-"}, "ABCD1234", ""},
      {{"--user-id-file", "-"}, "",
       "standard input: user id must be exactly 8 characters"},
      {{"--user-id-file", "-"}, "ABCD1234\nEFGH5678\n",
       "standard input: more than the user key and one line break"},
      {{"--user-id-file", "-"}, std::string(1025, 'A'),
       "standard input: larger than 1024 bytes"},
      {{"--user-id-file", ""}, "ABCD1234\n",
       "--user-id-file needs a path, or - for standard input"},
      {{"--user-id-file", "-", "--user-id", "ABCD1234"}, "ABCD1234\n",
       "--user-id-file and a user key on the command line cannot be given "
       "together"},
      {{"ABCD1234", "--user-id-file", "-"}, "ABCD1234\n",
       "--user-id-file and a user key on the command line cannot be given "
       "together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::filesystem::remove(statePath());
    ScriptedService service;
    std::vector<std::string> args{"register"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--api", service.url()});
    RunOptions options = env(10);
    options.input = c.input;
    const RunResult r = runClient(args, options);
    expectKeyFileRun(r, service, statePath(), c.wantError);
  }
}

// What the key file keeps out of sight: while the service holds the
// request, no process shows the key in its command line or environment.
TEST_F(EndToEndTest, KeyFromAFileIsInNoProcessWhileTheRequestIsHeld) {
  // A key no other test uses, so that another run beside this one cannot
  // be taken for a leak.
  const Result<std::string> made = generateKey(kKeyLength);
  ASSERT_TRUE(made) << made.error().text();
  const std::string key = *made;
  const std::string file = path("user-key");
  test::writeFile(file, key + "\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  std::mutex mutex;
  std::vector<std::string> leaks;
  bool sawClient = false;
  HttpTestServer service([&](const ReceivedRequest&) {
    // Every process's command line and environment, the client's
    // included, which is still waiting for this answer.
    std::lock_guard lock(mutex);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      for (const char* part : {"cmdline", "environ"}) {
        std::ifstream in(entry.path() / part, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find(key) != std::string::npos)
          leaks.push_back(name + "/" + part);
        if (std::string_view(part) == "cmdline" &&
            text.find(file) != std::string::npos)
          sawClient = true;
      }
    }
    return Reply::status(200, "OK");
  });
  const RunResult r = runClient({"register", "--user-id-file", file, "--api",
                                 service.url() + "/"},
                                env());
  ASSERT_EQ(r.exitStatus, 0) << ::testing::PrintToString(r);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(sawClient) << "the client was not among the processes";
  EXPECT_THAT(leaks, IsEmpty());
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(key)));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(service.requests()[0].body)["userKey"], key);
}

TEST_F(EndToEndTest, FailedRegistrationSavesNothingAndPrintsOnlyTheError) {
  ScriptedService service("[]", 201);
  auto r = runClient({"register", "ABCD1234", "--api", service.url()}, env());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: api request failed: 201 Created: stored\n");
  EXPECT_FALSE(std::filesystem::exists(statePath()));
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(EndToEndTest, RegisterThatCannotSaveReportsTheFileSystemError) {
  ScriptedService service;
  std::filesystem::create_directories(statePath());
  auto r = runClient({"register", "ABCD1234", "--api", service.url()}, env());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, MatchesRegex("error: rename .*/\\.state\\.[0-9]+ " +
                                  statePath() + ": Is a directory\n"));
  // The service did learn of the server; that is not undone.
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(EndToEndTest, SyncReportsDistinctKeysReceivedAndKeepsExistingLines) {
  ScriptedService service(
      R"(["ssh-ed25519 AAA one", " ssh-ed25519 AAA one ", "ssh-ed25519 BBB two"])");
  writeState(service.url());
  test::writeFile(keysPath(), "# hand-written\r\nssh-rsa OLD old\n\n"
                              "ssh-ed25519 BBB two\n# hand-written\n");
  auto r = runClient({"sync"}, env());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "Synced 2 SSH keys into " + keysPath() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::readFile(keysPath()),
            "# hand-written\nssh-rsa OLD old\nssh-ed25519 BBB two\n"
            "ssh-ed25519 AAA one\n");

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/api/Sync/keys?serverKey=WXYZ5678&userKey=ABCD1234");

  // Nothing new: every key is still counted.
  r = runClient({"sync"}, env());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "Synced 2 SSH keys into " + keysPath() + "\n");
}

TEST_F(EndToEndTest, SyncOfNoKeys) {
  ScriptedService service("[]");
  writeState(service.url());

  // No file and no keys: nothing is written.
  auto r = runClient({"sync"}, env());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "Synced 0 SSH keys into " + keysPath() + "\n");
  EXPECT_FALSE(std::filesystem::exists(path("home/.ssh")));

  // An existing file is rewritten in its cleaned form.
  test::writeFile(keysPath(), " a \n\na\nb\n");
  r = runClient({"sync", "--authorized-keys", "home/.ssh/authorized_keys"},
                env());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "Synced 0 SSH keys into home/.ssh/authorized_keys\n");
  EXPECT_EQ(test::readFile(keysPath()), "a\nb\n");
}

TEST_F(EndToEndTest, ApiOptionOverridesTheSavedBaseForOneRunOnly) {
  ScriptedService saved(R"(["from-saved"])");
  ScriptedService other(R"(["from-override"])");
  writeState(saved.url());
  const std::string stateBefore = test::readFile(statePath());

  auto r = runClient({"sync", "--api", other.url() + "ignored/path"}, env());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  r = runClient({"sync"}, env());
  ASSERT_EQ(r.exitStatus, 0) << r.err;

  EXPECT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(saved.requests().size(), 1u);
  EXPECT_EQ(test::readFile(statePath()), stateBefore);
  EXPECT_EQ(test::readFile(keysPath()), "from-override\nfrom-saved\n");
}

TEST_F(EndToEndTest, FailedSyncLeavesAuthorizedKeysAsItWas) {
  ScriptedService service(R"(["good", "  "])");
  writeState(service.url());
  test::writeFile(keysPath(), "old\n");
  auto r = runClient({}, env());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No command given, assuming sync...\n"
                   "error: server returned an empty SSH key\n");
  EXPECT_EQ(test::readFile(keysPath()), "old\n");
}

// What a wrong path or a hostile account may leave where a file is
// expected: the run ends at once with one error line, without hanging on a
// FIFO or filling its memory from a device or a huge sparse file, and
// writes nothing.
TEST_F(EndToEndTest, HostileLocalFilesAreRefused) {
  ScriptedService service(R"(["ssh-ed25519 AAA one"])");
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error; // after "error: "
  };
  const std::string keys = keysPath();
  const std::string state = statePath();
  const Case cases[] = {
      {"FIFO at authorized_keys",
       [&] { std::filesystem::create_symlink(fifo, keys); },
       keys + ": not a regular file"},
      {"link to /dev/zero at authorized_keys",
       [&] { std::filesystem::create_symlink("/dev/zero", keys); },
       keys + ": not a regular file"},
      {"sparse 50 GB authorized_keys",
       [&] {
         test::writeFile(keys, "");
         std::filesystem::resize_file(keys, std::uintmax_t{50} << 30);
       },
       keys + ": larger than 64 MiB"},
      {"FIFO at the state file",
       [&] {
         std::filesystem::remove(state);
         std::filesystem::create_symlink(fifo, state);
       },
       state + ": not a regular file"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(path("home"));
    writeState(service.url());
    std::filesystem::create_directories(path("home/.ssh"));
    c.setup();
    // Apart from the lock file that runs take turns on, which a run takes
    // before it reads the file.
    auto entries = [&] {
      std::set<std::string> names;
      for (const auto& e :
           std::filesystem::directory_iterator(path("home/.ssh")))
        names.insert(e.path().filename());
      names.erase(test::lockFileOf("authorized_keys"));
      return names;
    };
    const std::set<std::string> before = entries();
    const auto r = runClient({"sync"}, env());
    EXPECT_EQ(r.signal, 0) << c.name << ": did not end by itself";
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "error: " + c.error + "\n") << c.name;
    EXPECT_EQ(entries(), before) << c.name << ": something was written";
  }
}

TEST_F(EndToEndTest, RegisterThenSyncThroughTheDevService) {
  if (test::devServicePath().empty())
    GTEST_SKIP() << test::kDevServiceNotBuilt;
  test::DevServiceProcess service(test::devServicePath());
  ASSERT_EQ(service.error(), "");

  auto r = runClient({"ABCD1234", "--api", service.url()}, env());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  auto saved = loadState(statePath());
  ASSERT_TRUE(saved);

  // Not yet authorized: the service refuses, and nothing is written.
  r = runClient({"sync"}, env());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_THAT(r.err, MatchesRegex("error: api request failed: 403 .*\n"));
  EXPECT_FALSE(std::filesystem::exists(keysPath()));

  auto answer = test::httpRequest(
      "POST", service.url() + "admin/servers/" + saved->ServerKey + "/authorize");
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  answer = test::httpRequest("POST",
                             service.url() + "admin/accounts/ABCD1234/keys",
                             "ssh-ed25519 AAAA one\nssh-ed25519 BBBB two\n");
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;

  test::writeFile(keysPath(), "# mine\n");
  r = runClient({}, env());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "No command given, assuming sync...\n");
  EXPECT_EQ(r.out, "Synced 2 SSH keys into " + keysPath() + "\n");
  EXPECT_EQ(test::readFile(keysPath()),
            "# mine\nssh-ed25519 AAAA one\nssh-ed25519 BBBB two\n");
}

// ----------------------------------------- how a run ends, whatever happens

TEST_F(EndToEndTest, ClosedOutputPipesNeitherKillTheRunNorStopTheSync) {
  // A reader that has gone: the run must neither die of SIGPIPE at its
  // success line (after the work) nor at the notice of a bare run (before
  // it). The status says whether the command did its work; a line that
  // could not be written does not change it.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool closedStdout, closedStderr;
    std::string keysBody;
    int exitStatus;
    std::string keysAfter;
  };
  const Case cases[] = {
      {"sync, output closed", {"sync"}, true, false, R"(["k1"])", 0,
       "old\nk1\n"},
      {"bare run, error output closed", {}, false, true, R"(["k1"])", 0,
       "old\nk1\n"},
      {"bare run, both closed", {}, true, true, R"(["k1"])", 0, "old\nk1\n"},
      {"failing sync, error output closed", {"sync"}, false, true,
       R"(["k1", " "])", 1, "old\n"},
  };
  for (const auto& c : cases) {
    ScriptedService service(c.keysBody);
    writeState(service.url());
    test::writeFile(keysPath(), "old\n");
    RunOptions o = env();
    o.closedStdout = c.closedStdout;
    o.closedStderr = c.closedStderr;
    const RunResult r = runClient(c.args, o);
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.name;
    EXPECT_EQ(test::readFile(keysPath()), c.keysAfter) << c.name;
    EXPECT_EQ(service.requests().size(), 1u) << c.name;
  }
}

TEST_F(EndToEndTest, RunningOutOfMemoryEndsWithAnErrorLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer build: its shadow memory takes more address "
                  "space than a limit here can give";
#else
  const std::string prlimit = test::findProgram("prlimit");
  if (prlimit.empty())
    GTEST_SKIP() << "prlimit (util-linux) is not installed";
  // The keys decoder takes room for a declared length up to 64 MiB as soon
  // as the head is in, inside a libcurl callback: under a limit that a
  // normal sync just fits in, that allocation fails.
  HttpTestServer normal([](const ReceivedRequest&) {
    return Reply::status(200, "OK", R"(["k1"])");
  });
  HttpTestServer declaring([](const ReceivedRequest&) {
    return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n"
                      "Connection: close\r\n\r\n[");
  });
  writeState(normal.url() + "/");
  auto syncUnder = [&](std::size_t mebibytes, const std::string& api) {
    std::vector<std::string> args = {
        "--as=" + std::to_string(mebibytes << 20), "--", HALDRIN_CLIENT_PATH,
        "sync", "--api", api};
    return test::runProgram(prlimit, args, env());
  };
  // The smallest limit, in steps of 8 MiB, under which a normal sync works.
  std::size_t limit = 16;
  for (; limit <= 1024; limit += 8)
    if (syncUnder(limit, normal.url() + "/").exitStatus == 0)
      break;
  ASSERT_LE(limit, 1024u) << "no sync worked under 1 GiB of address space";

  const RunResult r = syncUnder(limit, declaring.url() + "/");
  EXPECT_EQ(r.signal, 0) << "under " << limit << " MiB";
  EXPECT_EQ(r.exitStatus, 1) << "under " << limit << " MiB";
  EXPECT_EQ(r.err, "error: out of memory\n") << "under " << limit << " MiB";
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(test::readFile(keysPath()), "k1\n");
#endif
}

TEST_F(EndToEndTest, TlsSessionSecretsAreNeverWrittenToAKeyLogFile) {
  if (!test::haveProgram("openssl") || !test::haveProgram("nghttpx"))
    GTEST_SKIP() << "openssl or nghttpx is not installed (scripts/bootstrap)";
  test::TestCertificates certs;
  std::string error;
  ASSERT_TRUE(test::makeCertificates(dir().string(), certs, error)) << error;
  ScriptedService service(R"(["k1"])");
  test::TlsFrontEnd front;
  const int backendPort = std::stoi(
      service.url().substr(service.url().rfind(':') + 1));
  ASSERT_TRUE(front.start(dir().string(), certs, backendPort, "h2,http/1.1",
                          error))
      << error;
  writeState(front.url() + "/");
  RunOptions o = env();
  o.env["SSL_CERT_FILE"] = certs.caFile;
  const std::string keyLog = path("tls-keys.log");
  o.env["SSLKEYLOGFILE"] = keyLog;
  const RunResult r = runClient({"sync"}, o);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(test::readFile(keysPath()), "k1\n");
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(keyLog));
}

TEST_F(EndToEndTest, RegisterSendsAHostNameOfTheFullLength) {
  // HOST_NAME_MAX is 64 on Linux; the name is set in a UTS namespace of the
  // run's own, which takes root.
  const std::string unshare = test::findProgram("unshare");
  if (::geteuid() != 0 || unshare.empty())
    GTEST_SKIP() << "needs root and unshare (util-linux)";
  auto inUtsNamespace = [&](const std::string& hostName,
                            const std::vector<std::string>& command) {
    std::vector<std::string> args = {
        "--uts", "--", "/bin/sh", "-c",
        "printf %s \"$1\" > /proc/sys/kernel/hostname && shift && exec \"$@\"",
        "sh", hostName};
    args.insert(args.end(), command.begin(), command.end());
    return test::runProgram(unshare, args, env());
  };
  const RunResult probe = inUtsNamespace("probe", {"/bin/true"});
  if (probe.exitStatus != 0)
    GTEST_SKIP() << "cannot set a host name in a UTS namespace: " << probe.err;

  for (const std::size_t length : {std::size_t{1}, std::size_t{63},
                                   std::size_t{64}}) {
    const std::string name = "h" + std::string(length - 1, 'n');
    ScriptedService service;
    const RunResult r = inUtsNamespace(
        name, {HALDRIN_CLIENT_PATH, "register", "ABCD1234", "--api",
               service.url()});
    ASSERT_EQ(r.exitStatus, 0) << length << ": " << r.err;
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u) << length;
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["name"], name) << length;
    const auto saved = loadState(statePath());
    ASSERT_TRUE(saved) << length;
    EXPECT_EQ(saved->Name, name) << length;
  }
}

} // namespace
} // namespace haldrin
