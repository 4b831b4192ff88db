#include "subprocess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_io.h"

namespace haldrin {
namespace {

using Clock = std::chrono::steady_clock;

// A started child: killed and waited for on destruction unless it was
// waited for already, so that no way out leaves it running or a zombie.
class Child {
public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return pid_; }
  // Marks the child as waited for.
  void reaped() { pid_ = -1; }

private:
  pid_t pid_;
};

// Owners of the spawn attributes and file actions, which must be destroyed
// on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& s : strings)
    pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(Error::fromErrno("pipe", "", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Appends what `fd` has to `sink` up to `limit` bytes, dropping the rest.
// False at the end of the stream (or a read error, which ends it too).
bool drain(int fd, std::string& sink, std::size_t limit, bool& cut) {
  char buffer[16384];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN))
    return true;
  if (n <= 0)
    return false;
  const auto got = static_cast<std::size_t>(n);
  const std::size_t room = limit - std::min(limit, sink.size());
  sink.append(buffer, std::min(room, got));
  if (got > room)
    cut = true;
  return true;
}

} // namespace

Result<ProcessOutput> runProcess(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env,
                                 std::chrono::milliseconds timeout,
                                 std::size_t maxOutput) {
  const std::string program = argv.empty() ? std::string() : argv.front();
  if (!program.starts_with('/'))
    return fail("spawn " + program + ": not an absolute path");
  TRY_ASSIGN(Pipe out, makePipe());
  TRY_ASSIGN(Pipe err, makePipe());

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO,
                                     "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(),
                                     STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(),
                                     STDERR_FILENO);
  // This program ignores SIGPIPE, which a child would inherit.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF);

  const auto args = pointersTo(argv);
  const auto envp = pointersTo(env);
  const auto deadline = Clock::now() + timeout;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions,
                               &setup.attributes, args.data(), envp.data());
  if (rc != 0)
    return fail(Error::fromErrno("spawn", program, rc));
  Child child(pid);
  // Only the child may hold the writing ends, or the reads never end.
  out.write = UniqueFd();
  err.write = UniqueFd();

  ProcessOutput result;
  pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && !result.timedOut) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR)
      return fail(Error::fromErrno("poll", "", errno));
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      if (!drain(fds[i].fd, *sinks[i], maxOutput, result.cut)) {
        fds[i].fd = -1;
        --open;
      }
    }
  }

  // The streams are closed; the program may still run (it closed them, or
  // passed them on): it gets what is left of its time, then is killed.
  int status = 0;
  for (;;) {
    const pid_t reaped = ::waitpid(child.pid(), &status, WNOHANG);
    if (reaped == child.pid())
      break;
    if (reaped < 0 && errno != EINTR)
      return fail(Error::fromErrno("wait", program, errno));
    if (result.timedOut || Clock::now() >= deadline) {
      result.timedOut = true;
      ::kill(child.pid(), SIGKILL);
      while (::waitpid(child.pid(), &status, 0) < 0) {
        if (errno != EINTR)
          return fail(Error::fromErrno("wait", program, errno));
      }
      break;
    }
    ::usleep(2000);
  }
  child.reaped();
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

} // namespace haldrin
