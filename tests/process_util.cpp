#include "process_util.h"

#include "test_util.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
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

} // namespace

RunResult runProgram(const std::string& program,
                     const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunResult result;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    return result;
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
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0)
      ::dup2(devnull, STDIN_FILENO);
    if (!options.workingDirectory.empty() &&
        ::chdir(options.workingDirectory.c_str()) != 0)
      ::_exit(127);
    if (options.asUid && (::setgroups(0, nullptr) != 0 ||
                          ::setgid(overflow) != 0 ||
                          ::setuid(*options.asUid) != 0))
      ::_exit(126);
    ::execve(program.c_str(), argvPtrs.data(), envPtrs.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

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
  return result;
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
