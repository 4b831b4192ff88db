#include "process_util.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <ostream>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace haldrin::test {

namespace {

std::vector<std::string> mergedEnvironment(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos)
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars)
    out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What the child of runProgram sends back when the program could not
// start: the step that failed and its errno. Between the fork and the exec
// of a process with threads only async-signal-safe calls may run, so the
// parent writes the sentence.
struct StartFailure {
  enum Step : int { EnterDirectory = 1, TakeIds, Execute } step;
  int error;
};

std::string describe(const StartFailure& failure, const std::string& program,
                     const RunOptions& options) {
  const std::string reason = std::strerror(failure.error);
  switch (failure.step) {
  case StartFailure::EnterDirectory:
    return "cannot enter " + options.workingDirectory + ": " + reason;
  case StartFailure::TakeIds:
    return "cannot become uid " + std::to_string(options.asUid.value_or(0)) +
           ": " + reason;
  case StartFailure::Execute:
    if (options.asUid)
      return "the account (uid " + std::to_string(*options.asUid) +
             ") cannot execute " + program + ": " + reason;
    return "cannot execute " + program + ": " + reason;
  }
  return "cannot start " + program + ": " + reason;
}

} // namespace

void PrintTo(const RunResult& result, std::ostream* out) {
  *out << "{exit status " << result.exitStatus << ", signal " << result.signal;
  if (!result.startError.empty())
    *out << ", not started: " << result.startError;
  *out << ", stdout " << ::testing::PrintToString(result.out) << ", stderr "
       << ::testing::PrintToString(result.err) << "}";
}

RunResult runProgram(const std::string& program,
                     const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunResult result;
  // Filled and closed before the fork: the bytes fit in a pipe's buffer,
  // and the child then reads them and the end of its input.
  int inPipe[2] = {-1, -1};
  if (options.input) {
    if (options.input->size() > 4096 || ::pipe2(inPipe, O_CLOEXEC) != 0)
      return result;
    const ssize_t n =
        ::write(inPipe[1], options.input->data(), options.input->size());
    ::close(inPipe[1]);
    if (n != static_cast<ssize_t>(options.input->size())) {
      ::close(inPipe[0]);
      return result;
    }
  }
  // The third is closed by the exec: the parent reads nothing from it when
  // the program started, and a StartFailure when it did not.
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, startPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      ::pipe2(startPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0]})
      if (fd >= 0)
        ::close(fd);
    return result;
  }
  // Closed before the fork, so that the child never has a reader.
  if (options.closedStdout) {
    ::close(outPipe[0]);
    outPipe[0] = -1;
  }
  if (options.closedStderr) {
    ::close(errPipe[0]);
    errPipe[0] = -1;
  }

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = mergedEnvironment(options);
  auto argvPtrs = pointers(argv);
  auto envPtrs = pointers(envp);

  const gid_t overflow = overflowGid();
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    auto failed = [&](StartFailure::Step step, int status) {
      const StartFailure failure{step, errno};
      [[maybe_unused]] const ssize_t n =
          ::write(startPipe[1], &failure, sizeof failure);
      ::_exit(status);
    };
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    int devnull = inPipe[0] >= 0 ? inPipe[0] : ::open("/dev/null", O_RDONLY);
    if (devnull >= 0)
      ::dup2(devnull, STDIN_FILENO);
    if (!options.workingDirectory.empty() &&
        ::chdir(options.workingDirectory.c_str()) != 0)
      failed(StartFailure::EnterDirectory, 127);
    if (options.asUid && (::setgroups(0, nullptr) != 0 ||
                          ::setgid(overflow) != 0 ||
                          ::setuid(*options.asUid) != 0))
      failed(StartFailure::TakeIds, 126);
    ::execve(program.c_str(), argvPtrs.data(), envPtrs.data());
    failed(StartFailure::Execute, 127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(startPipe[1]);
  if (inPipe[0] >= 0)
    ::close(inPipe[0]);

  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = (fds[0].fd >= 0) + (fds[1].fd >= 0);
  bool killed = false;
  while (open > 0) {
    const double elapsed = std::chrono::duration<double>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    if (elapsed > options.timeoutSeconds && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (elapsed > options.timeoutSeconds + 5)
      break; // something else holds the pipes open; give up on them
    if (::poll(fds, 2, 100) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0)
      ::close(fd.fd);
  // The child may still run with no pipe left to read (both closed from
  // the start): the timeout holds here too.
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t reaped = ::wait4(pid, &status, killed ? 0 : WNOHANG, &usage);
    if (reaped == pid) {
      result.maxResidentKiB = usage.ru_maxrss;
      break;
    }
    if (reaped < 0 && errno != EINTR)
      break;
    if (reaped == 0) {
      const double elapsed = std::chrono::duration<double>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
      if (elapsed > options.timeoutSeconds) {
        ::kill(pid, SIGKILL);
        killed = true;
      } else {
        ::usleep(2000);
      }
    }
  }
  result.seconds = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  if (WIFEXITED(status))
    result.exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  StartFailure failure{};
  if (::read(startPipe[0], &failure, sizeof failure) == sizeof failure) {
    result.startError = describe(failure, program, options);
    result.err += result.startError + "\n";
  }
  ::close(startPipe[0]);
  return result;
}

std::string accessAs(uid_t uid, const std::string& path, int mode) {
  const gid_t overflow = overflowGid();
  return runInChild(ChildUser::Same, [&]() -> std::string {
    if (::setgroups(0, nullptr) != 0 || ::setgid(overflow) != 0 ||
        ::setuid(uid) != 0)
      return "cannot become uid " + std::to_string(uid) + ": " +
             std::strerror(errno);
    if (::access(path.c_str(), mode) != 0)
      return std::strerror(errno);
    return "";
  });
}

ForeignLocks::ForeignLocks(uid_t uid, const std::vector<std::string>& paths) {
  // Everything the child needs is made before the fork: it only makes
  // system calls.
  std::vector<const char*> names;
  for (const std::string& path : paths)
    names.push_back(path.c_str());
  std::string results(paths.size(), '0');
  const gid_t overflow = overflowGid();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid_ == 0) {
    ::close(fds[0]);
    std::signal(SIGALRM, SIG_DFL);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    ::alarm(60);
    if (::setgroups(0, nullptr) != 0 || ::setgid(overflow) != 0 ||
        ::setuid(uid) != 0)
      ::_exit(1);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const int fd = ::open(names[i], O_RDONLY | O_NOFOLLOW | O_NONBLOCK |
                                          O_NOCTTY | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        results[i] = '1';
    }
    if (::write(fds[1], results.data(), results.size()) !=
        static_cast<ssize_t>(results.size()))
      ::_exit(1);
    for (;;)
      ::pause();
  }
  ::close(fds[1]);
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < paths.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      break;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0)
      break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (got.size() != paths.size()) {
    error_ = "uid " + std::to_string(uid) + " took no locks";
    return;
  }
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (got[i] == '1')
      held_.push_back(paths[i]);
}

ForeignLocks::~ForeignLocks() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

ProgramCopy::ProgramCopy(const std::string& program, uid_t uid) {
  std::vector<std::string> places;
  std::error_code ec;
  const std::filesystem::path temporary =
      std::filesystem::temp_directory_path(ec);
  if (!ec)
    places.push_back(temporary.string());
  for (const char* place : {"/tmp", "/var/tmp", "/dev/shm"})
    if (std::find(places.begin(), places.end(), place) == places.end())
      places.emplace_back(place);
  const std::string name = std::filesystem::path(program).filename();
  std::string reasons;
  for (const std::string& place : places) {
    std::string directory = place + "/haldrin-program-XXXXXX";
    if (::mkdtemp(directory.data()) == nullptr) {
      reasons += "; " + place + ": " + std::strerror(errno);
      continue;
    }
    const std::string copy = directory + "/" + name;
    std::string why;
    if (::chmod(directory.c_str(), 0755) != 0) {
      why = std::string("chmod: ") + std::strerror(errno);
    } else if (!std::filesystem::copy_file(program, copy, ec)) {
      why = "copy: " + ec.message();
    } else if (::chmod(copy.c_str(), 0755) != 0) {
      why = std::string("chmod: ") + std::strerror(errno);
    } else if (const std::string refused = accessAs(uid, copy, X_OK);
               !refused.empty()) {
      why = "uid " + std::to_string(uid) + " cannot execute it: " + refused;
    }
    if (why.empty()) {
      directory_ = directory;
      path_ = copy;
      return;
    }
    std::filesystem::remove_all(directory, ec);
    reasons += "; " + copy + ": " + why;
  }
  error_ = "no place where uid " + std::to_string(uid) +
           " may execute a copy of " + program + reasons;
}

ProgramCopy::~ProgramCopy() {
  std::error_code ec;
  if (!directory_.empty())
    std::filesystem::remove_all(directory_, ec);
}

std::size_t firstUnprintable(const std::string& output) {
  const std::size_t end =
      output.ends_with('\n') ? output.size() - 1 : output.size();
  for (std::size_t i = 0; i < end; ++i)
    if (output[i] < 0x20 || output[i] > 0x7e)
      return i;
  return std::string::npos;
}

RunOptions isolatedOptions(const std::string& root) {
  RunOptions o;
  o.env["HOME"] = root + "/home";
  o.env["XDG_CONFIG_HOME"] = root + "/home/.config";
  for (const char* name : kNetworkVariables)
    o.env[name] = std::nullopt;
  o.workingDirectory = root;
  return o;
}

RunResult runClient(const std::vector<std::string>& args,
                    const RunOptions& options) {
  return runProgram(HALDRIN_CLIENT_PATH, args, options);
}

} // namespace haldrin::test
