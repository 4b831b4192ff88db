// Races forced from outside: the built program, as root, runs under strace,
// which stops it with SIGSTOP right after a chosen system call; the test
// changes the file system while it stands still, then lets it go on. The
// call is found by its arguments in a first run of the same command under
// plain strace, so that the tests follow the program when its sequence of
// calls changes. Every stop is seen (strace's "stopped by SIGSTOP" line
// after the very call, and the process in a stopped state) before the
// change is made, so that no test can pass by missing its moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "dev_service_process.h"
#include "external_servers.h"
#include "http_request.h"
#include "key_lines.h"
#include "process_util.h"
#include "sshd_places.h"
#include "state_file.h"
#include "test_util.h"
#include "throwaway_account.h"

namespace haldrin {
namespace {

using Lines = std::vector<std::string>;
using test::ed25519Line;

// One line of a log that `strace -f -o` wrote: the thread that made it and
// the rest, from the call's name on.
struct LogLine {
  pid_t pid = 0;
  std::string text;
};

std::vector<LogLine> readLog(const std::string& path) {
  std::vector<LogLine> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space == 0)
      continue;
    const std::string number = line.substr(0, space);
    if (!std::all_of(number.begin(), number.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    // strace pads a short pid with spaces to five places.
    const std::size_t text = line.find_first_not_of(' ', space);
    if (text == std::string::npos)
      continue;
    lines.push_back({static_cast<pid_t>(std::stol(number)), line.substr(text)});
  }
  return lines;
}

// The system call that a log line opens ("openat(3, ...", finished or
// "<unfinished ...>"); empty for a resumed call, a signal or an exit.
std::string callName(const std::string& text) {
  const std::size_t paren = text.find('(');
  if (paren == std::string::npos || paren == 0)
    return "";
  const std::string name = text.substr(0, paren);
  const bool word = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return word ? name : "";
}

// A call as strace's `when=` counts it: its name, and its rank (from 1)
// among the calls of that name that its thread made.
struct CallRank {
  std::string name;
  int rank = 0;
};

// The first call in the log whose line `matches`; nullopt when none does.
std::optional<CallRank>
firstCall(const std::vector<LogLine>& log,
          const std::function<bool(const std::string&)>& matches) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    const std::string name = callName(log[i].text);
    if (name.empty() || !matches(log[i].text))
      continue;
    int rank = 0;
    for (std::size_t j = 0; j <= i; ++j)
      if (log[j].pid == log[i].pid && callName(log[j].text) == name)
        ++rank;
    return CallRank{name, rank};
  }
  return std::nullopt;
}

// The state letter of /proc/PID/stat ('T' stopped, 't' stopped by the
// tracer), or '?' when there is no such process.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size())
    return '?';
  return stat[close + 2];
}

// Whether `pid` runs the built program (its command line starts with it).
bool runsTheProgram(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string first;
  std::getline(in, first, '\0');
  return first == HALDRIN_CLIENT_PATH;
}

// One stop of the traced program.
struct Stop {
  pid_t pid = 0;
  std::string call; // the line of the call its thread made last
};

// The built program run in the background under strace, with a log that
// the test reads while it runs. Whatever happens to the test, the object's
// end kills what it started that stands stopped and waits for the run,
// whose every wait is bounded.
class TracedRun {
public:
  TracedRun(const std::string& strace, std::string log,
            const std::vector<std::string>& straceOptions,
            const std::vector<std::string>& args, test::RunOptions options)
      : log_(std::move(log)) {
    std::vector<std::string> all = {"-f", "-o", log_};
    all.insert(all.end(), straceOptions.begin(), straceOptions.end());
    all.push_back(HALDRIN_CLIENT_PATH);
    all.insert(all.end(), args.begin(), args.end());
    options.timeoutSeconds = 30;
    thread_ = std::thread([this, strace, all, options] {
      result_ = test::runProgram(strace, all, options);
      done_ = true;
    });
  }
  // A run left behind stops again, or stands stopped, with nobody to let
  // it go on: each of its processes that stands stopped is killed until the
  // run has ended, which its time limit bounds.
  ~TracedRun() {
    if (!thread_.joinable())
      return;
    while (!done_) {
      std::set<pid_t> pids;
      for (const LogLine& line : readLog(log_))
        pids.insert(line.pid);
      for (const pid_t pid : pids)
        if (runsTheProgram(pid) &&
            (processState(pid) == 't' || processState(pid) == 'T'))
          ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread_.join();
  }
  TracedRun(const TracedRun&) = delete;
  TracedRun& operator=(const TracedRun&) = delete;

  // Waits, for at most 20 seconds, until the program has stopped for the
  // `n`th time (from 1) and stands stopped. "" when it has, with `stop`
  // set; else why not, the log included.
  std::string waitForStop(int n, Stop& stop) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const bool ended = done_;
      const std::vector<LogLine> log = readLog(log_);
      int seen = 0;
      for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].text != "--- stopped by SIGSTOP ---" || ++seen < n)
          continue;
        stop = Stop{log[i].pid, ""};
        for (std::size_t j = i; j-- > 0;)
          if (log[j].pid == stop.pid && !callName(log[j].text).empty()) {
            stop.call = log[j].text;
            break;
          }
        const char state = processState(stop.pid);
        if (state == 't' || state == 'T')
          return "";
        break; // stopped in the log, not yet (or no longer) in /proc
      }
      if (ended)
        return "the run ended after " + std::to_string(seen) +
               " stops, without a stop number " + std::to_string(n) +
               "; strace's log:\n" + test::readFile(log_);
      if (std::chrono::steady_clock::now() >= deadline)
        return "no stop number " + std::to_string(n) +
               " within 20 seconds; strace's log:\n" + test::readFile(log_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static void resume(const Stop& stop) { ::kill(stop.pid, SIGCONT); }

  // Waits for the run to end (bounded by its time limit) and returns how
  // it ended.
  test::RunResult finish() {
    thread_.join();
    return result_;
  }

  const std::string& log() const { return log_; }

private:
  std::string log_;
  std::thread thread_;
  std::atomic<bool> done_ = false;
  test::RunResult result_;
};

class ForcedRaceTest : public test::TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (::geteuid() != 0)
      GTEST_SKIP() << "the runs are root's, on files of root and of others";
    strace_ = test::findProgram("strace");
    if (strace_.empty())
      GTEST_SKIP() << "strace is not installed (scripts/bootstrap test "
                      "installs it): nothing can stop the run mid-way";
    if (test::devServicePath().empty())
      GTEST_SKIP() << test::kDevServiceNotBuilt;
    service_.emplace(test::devServicePath(),
                     std::vector<std::string>{"--authorize-all"});
    ASSERT_EQ(service_->error(), "");
  }

  // Registers the server `serverKey` of the account `userKey` (authorized
  // as it registers) and gives the account exactly `keys`.
  void enrol(const std::string& userKey, const std::string& serverKey,
             const Lines& keys) {
    const test::HttpAnswer registered = test::httpRequest(
        "POST", service_->url() + "api/Sync/servers",
        nlohmann::json{{"userKey", userKey}, {"serverKey", serverKey},
                       {"name", "forced"}}
            .dump(),
        "application/json");
    ASSERT_EQ(registered.status, 200) << registered.error << registered.body;
    const test::HttpAnswer set = test::httpRequest(
        "PUT", service_->url() + "admin/accounts/" + userKey + "/keys",
        nlohmann::json(keys).dump(), "application/json");
    ASSERT_EQ(set.status, 200) << set.error << set.body;
  }

  // A state file of that server at `file`, mode 0600, owned by `uid`.
  void writeState(const std::string& file, const std::string& userKey,
                  const std::string& serverKey, uid_t uid) {
    test::writeFile(file, serializeState({.APIBaseURL = service_->url(),
                                          .UserKey = userKey,
                                          .ServerKey = serverKey,
                                          .Name = "forced",
                                          .CreatedAt = {}}));
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(::chown(file.c_str(), uid, static_cast<gid_t>(-1)), 0);
  }

  test::RunOptions options() const {
    test::RunOptions o = test::isolatedOptions(dir().string());
    // LeakSanitizer cannot work under ptrace.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    return o;
  }

  // Runs `args` to the end under strace, tracing `calls` (with -y when
  // `fdPaths`, which names each descriptor's file), and finds the first
  // call whose line `matches`. Sets `found`; adds a failure when the run
  // failed or made no such call.
  void findCall(const std::string& calls, bool fdPaths,
                const std::vector<std::string>& args,
                const std::function<bool(const std::string&)>& matches,
                CallRank& found) {
    const std::string log = path("discovery.log");
    std::vector<std::string> all = {"-f", "-o", log};
    if (fdPaths)
      all.push_back("-y");
    all.insert(all.end(), {"-e", "trace=" + calls, HALDRIN_CLIENT_PATH});
    all.insert(all.end(), args.begin(), args.end());
    test::RunOptions o = options();
    o.timeoutSeconds = 30;
    const test::RunResult r = test::runProgram(strace_, all, o);
    ASSERT_EQ(r.exitStatus, 0) << ::testing::PrintToString(r);
    const std::optional<CallRank> call = firstCall(readLog(log), matches);
    ASSERT_TRUE(call) << "no such call; strace's log:\n" << test::readFile(log);
    found = *call;
  }

  // The strace options that stop the run after the call `at` (and, with
  // `onward`, after every later call of its name too).
  static std::vector<std::string> stopAfter(const CallRank& at, bool onward,
                                            bool fdPaths) {
    std::vector<std::string> o;
    if (fdPaths)
      o.push_back("-y");
    o.insert(o.end(), {"-e", "trace=" + at.name, "-e",
                       "inject=" + at.name + ":signal=SIGSTOP:when=" +
                           std::to_string(at.rank) + (onward ? "+" : "")});
    return o;
  }

  std::string strace_;
  std::optional<test::DevServiceProcess> service_;
};

// Every path below `root`, relative to it, with "/" after a directory and
// "@" after a link.
std::set<std::string> treeOf(const std::string& root) {
  std::set<std::string> paths;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string name = it->path().string().substr(root.size() + 1);
    if (it->is_symlink())
      name += "@";
    else if (it->is_directory())
      name += "/";
    paths.insert(name);
  }
  return paths;
}

// The state file is judged as root's, then exchanged for an account's
// whose server the service knows with other keys. What the run reads must
// be what it judged: the keys it writes are A's, or it writes none.
TEST_F(ForcedRaceTest, AStateFileExchangedAfterItsJudgementIsNotRead) {
  const Lines keysOfA = {ed25519Line('a', "a@judged")};
  const Lines keysOfB = {ed25519Line('b', "b@exchanged"),
                         ed25519Line('c', "c@exchanged")};
  ASSERT_NO_FATAL_FAILURE(enrol("AAAA1111", "SRVA1111", keysOfA));
  ASSERT_NO_FATAL_FAILURE(enrol("BBBB2222", "SRVB2222", keysOfB));

  const std::string etc = path("etc");
  ASSERT_TRUE(std::filesystem::create_directory(etc));
  ASSERT_EQ(::chmod(etc.c_str(), 0755), 0);
  const std::string judged = etc + "/judged-state.json";
  ASSERT_NO_FATAL_FAILURE(writeState(judged, "AAAA1111", "SRVA1111", 0));
  const test::ThrowawayAccount account(
      "hcfr" + std::to_string(::getpid() % 100000), path("account-home"));
  ASSERT_EQ(account.error(), "");
  ASSERT_EQ(account.makeHome(), "");
  const std::string other = account.home() + "/state.json";
  ASSERT_NO_FATAL_FAILURE(
      writeState(other, "BBBB2222", "SRVB2222", account.uid()));
  const std::string keysDir = path("keys");
  const std::string keys = keysDir + "/authorized_keys";
  const std::vector<std::string> args = {"sync", "--state", judged,
                                         "--authorized-keys", keys};

  // The open that judges the state file is the first that names it.
  const auto namesTheState = [](const std::string& call) {
    const std::string name = callName(call);
    return (name == "open" || name == "openat" || name == "openat2") &&
           (call.find("\"judged-state.json\"") != std::string::npos ||
            call.find("/judged-state.json\"") != std::string::npos);
  };
  CallRank judgement;
  ASSERT_NO_FATAL_FAILURE(findCall("open,openat,openat2", false, args,
                                   namesTheState, judgement));
  ASSERT_EQ(test::readFile(keys), test::linesText(keysOfA))
      << "the layout does not sync A's keys as it stands";
  std::filesystem::remove_all(keysDir);

  TracedRun run(strace_, path("forced.log"),
                stopAfter(judgement, false, false), args, options());
  Stop stop;
  ASSERT_EQ(run.waitForStop(1, stop), "");
  ASSERT_TRUE(namesTheState(stop.call)) << "stopped after " << stop.call;
  EXPECT_FALSE(std::filesystem::exists(keys)) << "written before the stop";
  ASSERT_EQ(::renameat2(AT_FDCWD, judged.c_str(), AT_FDCWD, other.c_str(),
                        RENAME_EXCHANGE),
            0)
      << std::strerror(errno);
  TracedRun::resume(stop);
  const test::RunResult r = run.finish();

  const std::string written = test::readFile(keys);
  for (const std::string& key : keysOfB)
    EXPECT_EQ(written.find(key), std::string::npos)
        << "the run read the exchanged state file: "
        << ::testing::PrintToString(r) << "\nits opens, the stop among them:\n"
        << test::readFile(run.log());
  if (r.exitStatus == 0) {
    EXPECT_EQ(written, test::linesText(keysOfA)) << ::testing::PrintToString(r);
  } else {
    EXPECT_EQ(r.exitStatus, 1) << ::testing::PrintToString(r);
    EXPECT_FALSE(std::filesystem::exists(keys)) << ::testing::PrintToString(r);
  }
}

// A directory that the run made for authorized_keys is swapped for a link
// to another directory between its mkdir and its use: the run refuses, and
// writes nothing through the link nor anywhere else.
TEST_F(ForcedRaceTest, ADirectoryItMadeSwappedForALinkIsRefused) {
  ASSERT_NO_FATAL_FAILURE(
      enrol("AAAA1111", "SRVA1111", {ed25519Line('a', "a@made")}));
  const std::string state = path("state/state.json");
  ASSERT_NO_FATAL_FAILURE(writeState(state, "AAAA1111", "SRVA1111", 0));
  const std::string base = path("base");
  const std::string elsewhere = base + "/elsewhere";
  ASSERT_TRUE(std::filesystem::create_directories(elsewhere));
  const std::string sub = base + "/new/sub";
  const std::vector<std::string> args = {"sync", "--state", state,
                                         "--authorized-keys",
                                         sub + "/authorized_keys"};

  const auto makesSub = [](const std::string& call) {
    const std::string name = callName(call);
    return (name == "mkdir" || name == "mkdirat") &&
           (call.find("\"sub\"") != std::string::npos ||
            call.find("/new/sub\"") != std::string::npos);
  };
  CallRank mkdir;
  ASSERT_NO_FATAL_FAILURE(findCall("mkdir,mkdirat", false, args, makesSub,
                                   mkdir));
  ASSERT_EQ(treeOf(base),
            (std::set<std::string>{"elsewhere/", "new/", "new/sub/",
                                   "new/sub/authorized_keys",
                                   "new/sub/" + test::lockFileOf(
                                                    "authorized_keys")}))
      << "the layout does not make the directories as it stands";
  std::filesystem::remove_all(base + "/new");

  TracedRun run(strace_, path("forced.log"), stopAfter(mkdir, false, false),
                args, options());
  Stop stop;
  ASSERT_EQ(run.waitForStop(1, stop), "");
  ASSERT_TRUE(makesSub(stop.call)) << "stopped after " << stop.call;
  ASSERT_TRUE(std::filesystem::is_directory(
      std::filesystem::symlink_status(sub)))
      << "no directory " << sub << " at the stop";
  ASSERT_TRUE(std::filesystem::is_empty(sub));
  ASSERT_EQ(::rmdir(sub.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink(elsewhere.c_str(), sub.c_str()), 0)
      << std::strerror(errno);
  TracedRun::resume(stop);
  const test::RunResult r = run.finish();

  EXPECT_EQ(r.exitStatus, 1) << ::testing::PrintToString(r);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: ") &&
              std::count(r.err.begin(), r.err.end(), '\n') == 1)
      << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere))
      << "written through the link";
  EXPECT_EQ(treeOf(base),
            (std::set<std::string>{"elsewhere/", "new/", "new/sub@"}));
}

// The account's directory of the published list is swapped right after the
// walk opened it: the directory the walk holds, where the list would go, is
// one that sshd refuses (every account may write it), while the one now at
// its name is one that sshd accepts. sshd's verdict is on the directory the
// list would be written into: the run refuses, and writes the list nowhere.
TEST_F(ForcedRaceTest, AListDirectorySwappedAfterTheWalkIsJudgedAsHeld) {
  const test::PublishBase publishBase;
  const std::string base = publishBase.path();
  if (base.empty())
    GTEST_SKIP() << "cannot make a directory under /run or /var/lib that "
                    "sshd accepts";
  ASSERT_NO_FATAL_FAILURE(
      enrol("AAAA1111", "SRVA1111", {ed25519Line('a', "a@listed")}));
  const std::string state = path("state/state.json");
  ASSERT_NO_FATAL_FAILURE(writeState(state, "AAAA1111", "SRVA1111", 0));
  const std::string accountDir = base + "/root";
  ASSERT_EQ(::mkdir(accountDir.c_str(), 0700), 0) << std::strerror(errno);
  const std::vector<std::string> args = {"sync", "--state", state, "--publish",
                                         "--publish-dir", base};

  const auto opensIt = [](const std::string& call) {
    const std::string name = callName(call);
    return (name == "open" || name == "openat" || name == "openat2") &&
           call.find("\"root\"") != std::string::npos;
  };
  CallRank open;
  ASSERT_NO_FATAL_FAILURE(
      findCall("open,openat,openat2", false, args, opensIt, open));
  ASSERT_TRUE(std::filesystem::exists(accountDir + "/authorized_keys"))
      << "the layout does not publish as it stands";
  std::filesystem::remove_all(accountDir);
  ASSERT_EQ(::mkdir(accountDir.c_str(), 0700), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(accountDir.c_str(), 0777), 0) << std::strerror(errno);

  TracedRun run(strace_, path("forced.log"), stopAfter(open, false, false),
                args, options());
  Stop stop;
  ASSERT_EQ(run.waitForStop(1, stop), "");
  ASSERT_TRUE(opensIt(stop.call)) << "stopped after " << stop.call;
  ASSERT_EQ(::rename(accountDir.c_str(), (base + "/refused").c_str()), 0)
      << std::strerror(errno);
  ASSERT_EQ(::mkdir(accountDir.c_str(), 0700), 0) << std::strerror(errno);
  TracedRun::resume(stop);
  const test::RunResult r = run.finish();

  EXPECT_EQ(r.exitStatus, 1) << ::testing::PrintToString(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: publish: sshd would refuse " + accountDir +
                       "/authorized_keys: bad ownership or modes for "
                       "directory " + accountDir + "\n");
  EXPECT_EQ(treeOf(base), (std::set<std::string>{"refused/", "root/"}));
}

// The lock file of authorized_keys is replaced right after each flock on
// it: no try holds the lock of the file that the next run opens, so the
// run gives up after its tries, with authorized_keys as it was.
TEST_F(ForcedRaceTest, ALockFileReplacedWhileHeldIsNeverTrusted) {
  ASSERT_NO_FATAL_FAILURE(enrol("AAAA1111", "SRVA1111",
                                {ed25519Line('a', "a@new"),
                                 ed25519Line('b', "b@new")}));
  const std::string state = path("state/state.json");
  ASSERT_NO_FATAL_FAILURE(writeState(state, "AAAA1111", "SRVA1111", 0));
  const std::string keysDir = path("keys");
  const std::string keys = keysDir + "/authorized_keys";
  const std::string lock = keysDir + "/" + test::lockFileOf("authorized_keys");
  const std::string before = "# by hand\n";
  test::writeFile(keys, before);
  ASSERT_EQ(::chmod(keys.c_str(), 0600), 0);
  const std::vector<std::string> args = {"sync", "--state", state,
                                         "--authorized-keys", keys};

  const auto locksIt = [](const std::string& call) {
    return call.starts_with("flock(") &&
           call.find("/.authorized_keys.haldrin-client-lock>") !=
               std::string::npos;
  };
  CallRank flock;
  ASSERT_NO_FATAL_FAILURE(findCall("flock", true, args, locksIt, flock));
  ASSERT_NE(test::readFile(keys), before)
      << "the layout does not change authorized_keys as it stands";
  test::writeFile(keys, before);

  TracedRun run(strace_, path("forced.log"), stopAfter(flock, true, true),
                args, options());
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("stop " + std::to_string(n));
    Stop stop;
    ASSERT_EQ(run.waitForStop(n, stop), "");
    ASSERT_TRUE(locksIt(stop.call)) << "stopped after " << stop.call;
    struct stat held {};
    ASSERT_EQ(::stat(lock.c_str(), &held), 0) << std::strerror(errno);
    // A fresh file of the same owner and mode, renamed over it.
    const std::string fresh = keysDir + "/fresh-lock";
    test::writeFile(fresh, "");
    ASSERT_EQ(::chmod(fresh.c_str(), 0600), 0);
    ASSERT_EQ(::chown(fresh.c_str(), held.st_uid, held.st_gid), 0);
    ASSERT_EQ(::rename(fresh.c_str(), lock.c_str()), 0) << std::strerror(errno);
    TracedRun::resume(stop);
  }
  const test::RunResult r = run.finish();

  EXPECT_EQ(r.exitStatus, 1) << ::testing::PrintToString(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: lock " + lock +
                       ": replaced while it was locked in each of 3 tries\n");
  EXPECT_EQ(test::readFile(keys), before);
  int stops = 0;
  for (const LogLine& line : readLog(run.log()))
    stops += line.text == "--- stopped by SIGSTOP ---";
  EXPECT_EQ(stops, 3) << test::readFile(run.log());
  EXPECT_EQ(treeOf(keysDir),
            (std::set<std::string>{"authorized_keys",
                                   test::lockFileOf("authorized_keys")}));
}

} // namespace
} // namespace haldrin
