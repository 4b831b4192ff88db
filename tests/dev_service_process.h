// Runs haldrin-dev-service as a child process for a test: started on a free
// port of 127.0.0.1, its URL read from the line it prints, stopped with
// SIGTERM when the object goes away. Every wait is bounded, and the service
// is told to stop by itself after a minute in case a test never stops it.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace haldrin::test {

// Why a test that needs haldrin-dev-service skips in a tree without it: the
// service is built only where cpp-httplib is installed, and a tree can leave
// it out on purpose (tests/CMakeLists.txt defines HALDRIN_DEV_SERVICE_PATH
// only when it is built).
inline constexpr const char* kDevServiceNotBuilt =
    "haldrin-dev-service was not built in this tree: it needs cpp-httplib, "
    "which scripts/bootstrap demo installs (then configure again, without "
    "-DHALDRIN_DEV_SERVICE=OFF)";

// The built haldrin-dev-service, or "" in a tree without it, so that a test
// compiles either way and skips with kDevServiceNotBuilt when it is "".
inline std::string devServicePath() {
#ifdef HALDRIN_DEV_SERVICE_PATH
  return HALDRIN_DEV_SERVICE_PATH;
#else
  return "";
#endif
}

class DevServiceProcess {
public:
  // Starts `program` with "--port 0 --max-seconds 60" and `args`, and waits
  // up to 10 seconds for its "listening on URL" line. On failure, url() is
  // empty and error() says why; the process, if any, is still stopped by the
  // destructor.
  DevServiceProcess(const std::string& program,
                    const std::vector<std::string>& args = {}) {
    start(program, args);
  }
  ~DevServiceProcess() {
    stop(SIGTERM);
    closePipe();
  }
  DevServiceProcess(const DevServiceProcess&) = delete;
  DevServiceProcess& operator=(const DevServiceProcess&) = delete;

  // Base URL with a trailing "/", e.g. "http://127.0.0.1:40123/".
  const std::string& url() const { return url_; }
  const std::string& error() const { return error_; }

  // Everything the service printed on stdout, the URL line included, as
  // far as it has been read.
  const std::string& output() const { return output_; }

  // Sends `signal` and waits up to 10 seconds for the process to end (then
  // kills it). Returns the raw wait status, or nothing when the process had
  // already been reaped or never started.
  std::optional<int> stop(int signal) {
    if (pid_ <= 0)
      return std::nullopt;
    ::kill(pid_, signal);
    return waitForExit(std::chrono::seconds(10));
  }

  // Waits up to `limit` for the process to end by itself, then kills it.
  // Returns the raw wait status, or nothing when there was no process.
  std::optional<int> waitForExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0)
      return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        closePipe();
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    closePipe();
    return status;
  }

private:
  void start(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    readFd_ = fds[0];
    std::vector<std::string> argv = {program, "--port", "0", "--max-seconds",
                                     "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr,
                                 cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      error_ = "spawn " + program + ": " + std::strerror(rc);
      return;
    }
    readUrlLine();
  }

  void readUrlLine() {
    const std::string prefix = "listening on ";
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{readFd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
        error_ = "no URL line within 10 seconds";
        return;
      }
      char buf[256];
      const ssize_t n = ::read(readFd_, buf, sizeof buf);
      if (n <= 0) {
        error_ = "service ended before printing its URL";
        return;
      }
      output_.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = output_.substr(0, output_.find('\n'));
    if (line.rfind(prefix, 0) != 0) {
      error_ = "unexpected first line: " + line;
      return;
    }
    url_ = line.substr(prefix.size());
  }

  void closePipe() {
    if (readFd_ >= 0)
      ::close(readFd_);
    readFd_ = -1;
  }

  pid_t pid_ = -1;
  int readFd_ = -1;
  std::string output_;
  std::string url_;
  std::string error_;
};

} // namespace haldrin::test
