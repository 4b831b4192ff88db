// Crash consistency of the two files the program maintains: whatever point
// a run is killed at, and whichever file-system call of the write path
// fails, authorized_keys (and the state file) is byte for byte either the
// old or the new contents with the right mode. A failed call ends the run
// with status 1, an error line naming the file's directory, and no
// temporary file left behind.
//
// Kills land at random moments of many runs against a large key list, and
// at each write-path call in turn through strace's fault injection, which
// also makes each of those calls fail. HALDRIN_CRASH_ROUNDS sets the number
// of random kills (default 40 per command), HALDRIN_CRASH_SEED their seed,
// HALDRIN_CRASH_KEYS the length of the key list (default 5000).
#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <map>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <set>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/utsname.h>
#include <sstream>
#include <thread>

#include "external_servers.h"
#include "http_test_server.h"
#include "key_lines.h"
#include "process_util.h"
#include "state_file.h"
#include "test_names.h"
#include "test_util.h"

extern char** environ;

namespace haldrin {
namespace {

using namespace std::chrono_literals;

constexpr mode_t kKeysMode = 0640;

std::string key(int i, const std::string& tag = "") {
  return test::keyLineLike(std::to_string(i) + tag + "bQeYx9kLmNoPqRsTuVwXyZ",
                           "user" + std::to_string(i) + "@host");
}

std::string jsonArray(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (const std::string& k : keys)
    out += (out.size() > 1 ? ",\"" : "\"") + k + "\"";
  return out + "]";
}

// What a sync must leave: the old lines (already clean), then the keys the
// file does not hold yet.
std::string mergedContent(const std::string& old,
                          const std::vector<std::string>& keys) {
  std::set<std::string> seen;
  std::istringstream lines(old);
  for (std::string line; std::getline(lines, line);)
    seen.insert(line);
  std::string out = old;
  for (const std::string& k : keys)
    if (seen.insert(k).second)
      out += k + "\n";
  return out;
}

unsigned envNumber(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<unsigned>(std::stoul(v))
                                    : fallback;
}

// This process's environment without proxy settings, for children.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower.ends_with("_proxy"))
      continue;
    out.push_back(entry);
  }
  return out;
}

// Starts the client with its output discarded; the pid, or -1.
pid_t startClient(const std::vector<std::string>& args) {
  std::vector<std::string> argv{HALDRIN_CLIENT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = childEnvironment();
  std::vector<char*> argvPtrs, envPtrs;
  for (auto& a : argv)
    argvPtrs.push_back(a.data());
  argvPtrs.push_back(nullptr);
  for (auto& e : envp)
    envPtrs.push_back(e.data());
  envPtrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr,
                               argvPtrs.data(), envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for `pid` (killing it after 20 seconds); the raw wait status.
int waitFor(pid_t pid) {
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return status;
    if (done < 0)
      return -1;
    if (std::chrono::steady_clock::now() > until)
      ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(1ms);
  }
}

// Names of temporary files that a killed run left in `dir`, removed; any
// other unexpected file fails the test. `keep` and its lock file, which
// runs make once and never remove, stay.
std::vector<std::string> collectLeftovers(const std::string& dir,
                                          const std::string& keep,
                                          const std::string& prefix) {
  std::vector<std::string> left;
  const std::regex temporary(std::regex_replace(
      prefix, std::regex(R"(\.)"), R"(\.)") + "[0-9]{1,10}");
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name == keep || name == "." + keep + ".haldrin-client-lock")
      continue;
    EXPECT_TRUE(std::regex_match(name, temporary)) << "unexpected file " << name;
    left.push_back(name);
    std::filesystem::remove(entry.path());
  }
  return left;
}

// Where in a run a kill lands.
enum class KillAim {
  Anywhere,        // a random moment of the whole run's length
  WhileReplacing,  // a random moment shortly after the temporary file
                   // appears, where the write path is at work
};

// Starts the client and kills it as `aim` says; returns the wait status and
// the delay of the kill in microseconds (counted from the start or from the
// temporary file's appearance).
std::pair<int, long> runAndKill(const std::vector<std::string>& args,
                                const std::string& dir, KillAim aim,
                                std::chrono::steady_clock::duration span,
                                std::mt19937& random) {
  int watch = -1;
  if (aim == KillAim::WhileReplacing) {
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) {
      ::close(watch);
      watch = -1;
    }
  }
  const pid_t pid = startClient(args);
  if (pid <= 0) {
    if (watch >= 0)
      ::close(watch);
    return {-1, 0};
  }
  std::chrono::microseconds delay{0};
  if (watch >= 0) {
    // The write path takes a few milliseconds at most.
    pollfd p{watch, POLLIN, 0};
    ::poll(&p, 1, 10000);
    delay = std::chrono::microseconds(
        std::uniform_int_distribution<long>(0, 3000)(random));
    ::close(watch);
  } else {
    delay = std::chrono::duration_cast<std::chrono::microseconds>(
        span * std::uniform_real_distribution<double>(0.0, 1.2)(random));
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  return {waitFor(pid), static_cast<long>(delay.count())};
}

class CrashConsistencyTest : public test::TempDirTest {
protected:
  std::string keysDir() const { return path("keys-home/.ssh"); }
  std::string keysPath() const { return keysDir() + "/authorized_keys"; }
  std::string stateDir() const { return path("conf/haldrin-client"); }
  std::string statePath() const { return stateDir() + "/state.json"; }

  // A key service whose keys answer is `keys` plus, when `round` >= 0, one
  // key of that round, and which accepts every registration.
  void startService(std::vector<std::string> keys) {
    keys_ = std::move(keys);
    service_.emplace([this](const ReceivedRequest& r) {
      if (r.method == "POST")
        return Reply::status(200, "OK");
      std::vector<std::string> answer = keys_;
      if (const int i = round_.load(); i >= 0)
        answer.push_back(key(i, "round"));
      return Reply::status(200, "OK", jsonArray(answer));
    });
  }
  std::string serviceURL() const { return service_->url() + "/"; }
  std::vector<std::string> roundKeys(int i) const {
    std::vector<std::string> out = keys_;
    if (i >= 0)
      out.push_back(key(i, "round"));
    return out;
  }

  void writeSyncState() {
    test::writeFile(statePath(), serializeState({.APIBaseURL = serviceURL(),
                                                 .UserKey = kUserKey,
                                                 .ServerKey = kServerKey,
                                                 .Name = "crash",
                                                 .CreatedAt = {}}));
  }

  void writeKeys(const std::string& content) {
    test::writeFile(keysPath(), content);
    ASSERT_EQ(::chmod(keysPath().c_str(), kKeysMode), 0);
  }

  std::vector<std::string> syncArgs() const {
    return {"sync", "--state", statePath(), "--authorized-keys", keysPath()};
  }
  std::vector<std::string> registerArgs() const {
    return {"register", kUserKey, "--api", serviceURL(), "--state",
            statePath(), "--name", "crash"};
  }

  // True when `content` is a complete state file of a registration of
  // kUserKey with this service, as the register command writes it.
  bool isNewState(const std::string& content) const {
    const Result<state> parsed = parseState(content);
    return parsed && parsed->UserKey == kUserKey &&
           parsed->APIBaseURL == serviceURL() && parsed->ServerKey.size() == 8 &&
           serializeState(*parsed) == content;
  }

  std::vector<std::string> keys_;
  std::atomic<int> round_{-1};
  std::optional<HttpTestServer> service_;
};

TEST_F(CrashConsistencyTest, SyncKilledAtRandomMomentsLeavesOldOrNewFile) {
  std::vector<std::string> keys;
  const unsigned count = envNumber("HALDRIN_CRASH_KEYS", 5000);
  for (unsigned i = 0; i < count; ++i)
    keys.push_back(key(static_cast<int>(i)));
  startService(keys);
  writeSyncState();
  std::string content = "# hand-written\n" + key(-1) + "\n";
  writeKeys(content);

  const unsigned rounds = envNumber("HALDRIN_CRASH_ROUNDS", 40);
  const unsigned seed = envNumber("HALDRIN_CRASH_SEED", std::random_device{}());
  SCOPED_TRACE("HALDRIN_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);

  // One whole run sets the range the kills are spread over.
  round_ = 0;
  const auto start = std::chrono::steady_clock::now();
  const int full = waitFor(startClient(syncArgs()));
  const auto span = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(full) && WEXITSTATUS(full) == 0);
  content = mergedContent(content, roundKeys(0));
  ASSERT_EQ(test::readFile(keysPath()), content);

  unsigned keptOld = 0, becameNew = 0, finished = 0, leftovers = 0;
  for (unsigned i = 1; i <= rounds; ++i) {
    round_ = static_cast<int>(i);
    const std::string expectedNew = mergedContent(content, roundKeys(round_));
    const auto [status, delay] = runAndKill(
        syncArgs(), keysDir(), i % 2 ? KillAim::Anywhere : KillAim::WhileReplacing,
        span, random);
    ASSERT_NE(status, -1);
    if (WIFEXITED(status)) {
      ++finished;
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    const std::string now = test::readFile(keysPath());
    ASSERT_TRUE(now == content || now == expectedNew)
        << "round " << i << " after " << delay
        << "us: authorized_keys is neither the old nor the new contents ("
        << now.size() << " bytes)";
    EXPECT_EQ(test::fileMode(keysPath()), kKeysMode);
    (now == content ? keptOld : becameNew) += 1;
    leftovers +=
        collectLeftovers(keysDir(), "authorized_keys", ".authorized_keys.")
            .size();
    content = now;
  }
  std::printf("[crash] sync: %u kills, %u kept the old file, %u left the new "
              "one (%u runs had already ended), %u temporary files left\n",
              rounds, keptOld, becameNew, finished, leftovers);
  EXPECT_GT(keptOld + becameNew, 0u);
}

TEST_F(CrashConsistencyTest, RegisterKilledAtRandomMomentsLeavesOldOrNewState) {
  startService({});
  const std::string old =
      serializeState({.APIBaseURL = "https://old.invalid/",
                      .UserKey = "OLDUSER1",
                      .ServerKey = "OLDSRVR1",
                      .Name = "old",
                      .CreatedAt = {}});
  test::writeFile(statePath(), old);
  ASSERT_EQ(::chmod(statePath().c_str(), 0600), 0);

  const unsigned rounds = envNumber("HALDRIN_CRASH_ROUNDS", 40);
  const unsigned seed = envNumber("HALDRIN_CRASH_SEED", std::random_device{}());
  SCOPED_TRACE("HALDRIN_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);

  const auto start = std::chrono::steady_clock::now();
  const pid_t first = startClient(registerArgs());
  const int full = waitFor(first);
  const auto span = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(full) && WEXITSTATUS(full) == 0);
  ASSERT_TRUE(isNewState(test::readFile(statePath())));

  unsigned keptOld = 0, becameNew = 0, leftovers = 0;
  for (unsigned i = 1; i <= rounds; ++i) {
    test::writeFile(statePath(), old);
    ASSERT_EQ(::chmod(statePath().c_str(), 0600), 0);
    const auto [status, delay] = runAndKill(
        registerArgs(), stateDir(),
        i % 2 ? KillAim::Anywhere : KillAim::WhileReplacing, span, random);
    ASSERT_NE(status, -1);

    const std::string now = test::readFile(statePath());
    const bool isNew = isNewState(now);
    ASSERT_TRUE(now == old || isNew)
        << "round " << i << " after " << delay
        << "us: the state file is neither old nor a complete new one: " << now;
    EXPECT_EQ(test::fileMode(statePath()), 0600);
    (isNew ? becameNew : keptOld) += 1;
    leftovers += collectLeftovers(stateDir(), "state.json", ".state.").size();
  }
  std::printf("[crash] register: %u kills, %u kept the old state, %u left "
              "the new one, %u temporary files left\n",
              rounds, keptOld, becameNew, leftovers);
}

// One file-system call of a traced run.
struct TracedCall {
  std::string name;    // the system call
  unsigned ordinal;    // 1 for its first call in the run, and so on
  std::string line;    // as strace printed it
  bool afterRename;    // made once the new file is in place
};

const char* const kTraced = "trace=openat,read,write,fsync,fchmod,fchown,"
                            "close,rename,renameat,mkdir,mkdirat";

// The program renames by name or relative to an open directory.
bool isRename(const std::string& call) {
  return call == "rename" || call == "renameat";
}

// The calls of `log` whose arguments name something inside `dir`.
std::vector<TracedCall> callsTouching(const std::string& log,
                                      const std::string& dir) {
  std::vector<TracedCall> out;
  std::map<std::string, unsigned> counts;
  bool renamed = false;
  std::istringstream in(test::readFile(log));
  const std::regex call(R"(^([a-z0-9_]+)\()");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call))
      continue;
    const std::string name = m[1];
    const unsigned n = ++counts[name];
    // What the call is given, not what it returns: a descriptor that comes
    // back from a walk past `dir` names it too.
    const std::string given = line.substr(0, line.rfind(" = "));
    if (given.find(dir + "/") == std::string::npos &&
        given.find(dir + ">") == std::string::npos &&
        given.find(dir + "\"") == std::string::npos)
      continue;
    out.push_back({name, n, line, renamed});
    if (isRename(name))
      renamed = true;
  }
  return out;
}

std::string injectedLine(const std::string& log) {
  std::istringstream in(test::readFile(log));
  for (std::string line; std::getline(in, line);)
    if (line.find("(INJECTED)") != std::string::npos)
      return line;
  return "";
}

// The call that a SIGKILL injection stopped: the last one strace logged
// before the process was killed.
std::string killedLine(const std::string& log) {
  std::istringstream in(test::readFile(log));
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("+++ killed by SIGKILL"))
      return last;
    if (!line.starts_with("+++") && !line.starts_with("---"))
      last = line;
  }
  return "";
}

// The error each call is made to fail with.
const char* faultFor(const std::string& name) {
  if (name == "openat")
    return "EACCES";
  if (name == "write")
    return "ENOSPC";
  if (name == "fchmod")
    return "EPERM";
  if (isRename(name))
    return "EXDEV";
  return "EIO";
}

// Empty when the traced calls in `calls` make the replacement of the file
// `file` durable in the right order: the temporary file (named `prefix`
// and digits in `dir`) is written, then fsynced, before the rename, and the
// directory is fsynced after it. Otherwise what is missing or out of order.
// Without the first flush, a crash after the rename may publish an empty
// or partial file; without the second, it may bring the old one back.
std::string durabilityOrder(const std::vector<TracedCall>& calls,
                            const std::string& dir, const std::string& file,
                            const std::string& prefix) {
  // strace -y shows a descriptor as "<path>": the temporary file's is the
  // prefix and digits.
  const std::string start = "<" + dir + "/" + prefix;
  auto namesTemporary = [&](const std::string& line) {
    for (std::size_t at = line.find(start); at != std::string::npos;
         at = line.find(start, at + 1)) {
      std::size_t end = at + start.size();
      while (end < line.size() && line[end] >= '0' && line[end] <= '9')
        ++end;
      if (end > at + start.size() && end < line.size() && line[end] == '>')
        return true;
    }
    return false;
  };
  auto find = [&](std::size_t from, auto&& matches) -> std::size_t {
    for (std::size_t i = from; i < calls.size(); ++i)
      if (matches(calls[i]))
        return i;
    return calls.size();
  };
  // By name, or as a name in the directory's descriptor ("3</dir>").
  const std::string inDirectory = "<" + dir + ">, \"" +
                                  std::filesystem::path(file).filename().string() +
                                  "\")";
  const std::size_t rename = find(0, [&](const TracedCall& c) {
    return isRename(c.name) && (c.line.find(file) != std::string::npos ||
                                c.line.find(inDirectory) != std::string::npos);
  });
  if (rename == calls.size())
    return "no rename onto " + file;
  std::size_t lastWrite = calls.size(), flushed = calls.size();
  for (std::size_t i = 0; i < rename; ++i) {
    if (!namesTemporary(calls[i].line))
      continue;
    if (calls[i].name == "write")
      lastWrite = i;
    if (calls[i].name == "fsync")
      flushed = i;
  }
  if (lastWrite == calls.size())
    return "the temporary file is not written before the rename";
  if (flushed == calls.size() || flushed < lastWrite)
    return "the temporary file is not fsynced after its last write and "
           "before the rename";
  const std::size_t directory = find(rename + 1, [&](const TracedCall& c) {
    return c.name == "fsync" &&
           c.line.find("<" + dir + ">") != std::string::npos;
  });
  if (directory == calls.size())
    return "the directory is not fsynced after the rename";
  return "";
}

class FaultInjectionTest : public CrashConsistencyTest {
protected:
  void SetUp() override {
    CrashConsistencyTest::SetUp();
    strace_ = test::findProgram("strace");
    if (strace_.empty())
      GTEST_SKIP() << "strace is not installed";
    // strace refuses to run where ptrace is not allowed.
    auto probe = test::runProgram(strace_, {"-o", "/dev/null", "/bin/true"});
    if (probe.exitStatus != 0)
      GTEST_SKIP() << "strace does not work here: " << probe.err;
    // Traced runs without address space randomisation where it can be
    // turned off: a sanitizer reads /proc/self/maps in a number of pieces
    // that follows the layout, and a steady count of calls keeps each
    // injection on the call it aims at.
    utsname system {};
    const std::string setarch = test::findProgram("setarch");
    if (!setarch.empty() && ::uname(&system) == 0 &&
        test::runProgram(setarch, {system.machine, "-R", "/bin/true"})
                .exitStatus == 0)
      noRandomization_ = {setarch, system.machine, "-R"};
  }

  test::RunResult traced(const std::vector<std::string>& args,
                         const std::string& log,
                         const std::string& inject = "") {
    std::vector<std::string> argv = {"-o", log, "-y", "-e", kTraced};
    if (!inject.empty()) {
      argv.push_back("-e");
      argv.push_back("inject=" + inject);
    }
    argv.push_back(HALDRIN_CLIENT_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    test::RunOptions options = test::isolatedOptions(dir().string());
    // LeakSanitizer cannot work under ptrace; the rest of ASan can.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    if (noRandomization_.empty())
      return test::runProgram(strace_, argv, options);
    argv.insert(argv.begin(), strace_);
    argv.insert(argv.begin(), noRandomization_.begin() + 1,
                noRandomization_.end());
    return test::runProgram(noRandomization_.front(), argv, options);
  }

  // Fails, then kills, each call of the write path in turn, restoring the
  // old file before every run. `isNew` tells a complete new file;
  // `mayIgnore` the calls whose failure the program may rightly ignore.
  void injectEachCall(const std::vector<std::string>& args,
                      const std::string& dir, const std::string& file,
                      const std::string& prefix, mode_t mode,
                      const std::function<void()>& restore,
                      const std::function<bool(const std::string&)>& isNew,
                      const std::string& old) {
    const std::string log = path("discover.log");
    auto discover = [&] {
      restore();
      EXPECT_EQ(traced(args, log).exitStatus, 0);
      return callsTouching(log, dir);
    };
    const std::vector<TracedCall> calls = discover();
    ASSERT_GE(calls.size(), 7u) << test::readFile(log);
    EXPECT_EQ(durabilityOrder(calls, dir, file, prefix), "")
        << test::readFile(log);

    unsigned failures = 0, kills = 0;
    for (std::size_t j = 0; j < calls.size(); ++j) {
      for (const bool kill : {false, true}) {
        // A sanitizer's own reads may vary in number from run to run and
        // shift the count; then the run is traced afresh and tried again.
        TracedCall c = calls[j];
        std::string runLog = path("inject.log");
        test::RunResult r;
        for (int attempt = 0;; ++attempt) {
          restore();
          const std::string injection =
              c.name +
              (kill ? ":signal=SIGKILL"
                    : std::string(":error=") + faultFor(c.name)) +
              ":when=" + std::to_string(c.ordinal);
          r = traced(args, runLog, injection);
          const std::string hit =
              kill ? killedLine(runLog) : injectedLine(runLog);
          if (hit.find(dir) != std::string::npos || attempt == 5)
            break;
          const std::vector<TracedCall> again = discover();
          if (again.size() == calls.size() && again[j].name == c.name)
            c = again[j];
        }
        SCOPED_TRACE((kill ? "killed at " : "failed ") + c.line);
        const std::string now = test::readFile(file);
        const bool nowNew = isNew(now);
        EXPECT_TRUE(now == old || nowNew) << "neither old nor new: " << now;
        EXPECT_EQ(test::fileMode(file), mode);
        if (kill) {
          ++kills;
          ASSERT_THAT(killedLine(runLog), HasSubstr(dir))
              << "the kill hit another call: the run's calls shifted";
          EXPECT_EQ(r.signal, SIGKILL) << r.err;
          EXPECT_EQ(now == old, !c.afterRename || isRename(c.name));
          collectLeftovers(dir, std::filesystem::path(file).filename(), prefix);
          continue;
        }
        ++failures;
        ASSERT_THAT(injectedLine(runLog), HasSubstr(dir))
            << "the fault hit another call: the run's calls shifted";
        // Closing a file that was only read, or a directory that was only
        // walked through, cannot lose anything.
        const bool harmless =
            c.name == "close" && !c.afterRename &&
            (c.line.find(file + ">") != std::string::npos ||
             c.line.find("<" + dir + ">") != std::string::npos);
        if (harmless) {
          EXPECT_EQ(r.exitStatus, 0) << r.err;
          EXPECT_TRUE(nowNew);
        } else {
          EXPECT_EQ(r.exitStatus, 1);
          EXPECT_THAT(r.err, ::testing::MatchesRegex("error: [^\n]+\n"));
          EXPECT_THAT(r.err, HasSubstr(dir));
          EXPECT_EQ(nowNew, c.afterRename) << r.err;
        }
        EXPECT_TRUE(
            collectLeftovers(dir, std::filesystem::path(file).filename(), prefix)
                .empty())
            << "temporary file left after " << r.err;
      }
    }
    std::printf("[crash] %s: %u write-path calls failed, %u killed at\n",
                args.front().c_str(), failures, kills);
  }

  std::string strace_;
  // setarch, the machine and -R; empty when that cannot be used.
  std::vector<std::string> noRandomization_;
};

TEST_F(FaultInjectionTest, SyncWritePathCallsFailingOrKilled) {
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i)
    keys.push_back(key(i));
  startService(keys);
  writeSyncState();
  const std::string old = "# hand-written\n" + key(-1) + "\n";
  const std::string fresh = mergedContent(old, keys);
  injectEachCall(
      syncArgs(), keysDir(), keysPath(), ".authorized_keys.", kKeysMode,
      [&] { writeKeys(old); },
      [&](const std::string& c) { return c == fresh; }, old);
}

TEST_F(FaultInjectionTest, OwnerChangeRefusedForLackOfPrivilegeIsNoError) {
  startService({key(1)});
  writeSyncState();
  writeKeys("old\n");
  const auto r = traced(syncArgs(), path("eperm.log"), "fchown:error=EPERM");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_THAT(injectedLine(path("eperm.log")), HasSubstr(keysDir()));
  EXPECT_EQ(test::readFile(keysPath()), "old\n" + key(1) + "\n");
  EXPECT_EQ(test::fileMode(keysPath()), kKeysMode);
}

TEST_F(FaultInjectionTest, RegisterWritePathCallsFailingOrKilled) {
  startService({});
  const std::string old = serializeState({.APIBaseURL = "https://old.invalid/",
                                          .UserKey = "OLDUSER1",
                                          .ServerKey = "OLDSRVR1",
                                          .Name = "old",
                                          .CreatedAt = {}});
  injectEachCall(
      registerArgs(), stateDir(), statePath(), ".state.", 0600,
      [&] {
        test::writeFile(statePath(), old);
        ASSERT_EQ(::chmod(statePath().c_str(), 0600), 0);
      },
      [&](const std::string& c) { return isNewState(c); }, old);
}

} // namespace
} // namespace haldrin
