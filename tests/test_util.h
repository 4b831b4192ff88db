// Shared test fixtures: a fresh temporary directory per test, with HOME and
// XDG_CONFIG_HOME pointed inside it, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "deadline.h"

namespace haldrin::test {

// A run deadline as the program sets one: ten seconds from now.
inline Deadline runDeadline() {
  return Deadline::after(std::chrono::seconds(10));
}

// The text of a key file holding `lines`, each followed by a line feed, as
// a merge leaves it.
inline std::string linesText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

// Sets an environment variable for the lifetime of the object, then restores
// the old value (or unsets it).
class ScopedEnv {
public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()))
      old_ = old;
    if (value)
      ::setenv(name_.c_str(), value, 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

// The variables that steer the client's network access: proxies and trust
// stores. Tests clear them so that a developer's (or a machine's) own
// settings never reach the servers a test starts.
inline constexpr const char* kNetworkVariables[] = {
    "HTTP_PROXY",    "http_proxy",   "HTTPS_PROXY",    "https_proxy",
    "ALL_PROXY",     "all_proxy",    "NO_PROXY",       "no_proxy",
    "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "CURL_SSL_BACKEND"};

// Clears kNetworkVariables in this process for the lifetime of the object.
class ClearedNetworkEnv {
public:
  ClearedNetworkEnv() {
    for (const char* name : kNetworkVariables)
      vars_.emplace_back(std::make_unique<ScopedEnv>(name, nullptr));
  }

private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// A fresh directory for each test, removed afterwards; HOME and
// XDG_CONFIG_HOME point into it so that no test touches the real ones.
class TempDirTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "haldrin-test-XXXXXX")
            .string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    home_.emplace("HOME", (dir_ / "home").c_str());
    xdg_.emplace("XDG_CONFIG_HOME", (dir_ / "home" / ".config").c_str());
  }
  void TearDown() override {
    xdg_.reset();
    home_.reset();
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  // Absolute path of `name` inside the temporary directory.
  std::string path(const std::string& name) const {
    return (dir_ / name).string();
  }
  const std::filesystem::path& dir() const { return dir_; }

private:
  std::filesystem::path dir_;
  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> xdg_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The name of the lock file that runs take turns on beside the file
// `name`, which they make once and never remove.
inline std::string lockFileOf(const std::string& name) {
  return "." + name + ".haldrin-client-lock";
}

// Permission bits (mode & 07777) of `path`, not following links.
inline mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// Sets the umask for the lifetime of the object.
class ScopedUmask {
public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
  mode_t old_;
};

// A uid in 60000-64999 with neither an account nor a group of that number,
// for tests as root that need an account whose files nobody else owns: the
// first at or above `from`; nullopt when every one is taken. Its files get
// the same number as group.
inline std::optional<uid_t> unusedUid(uid_t from = 60000) {
  for (uid_t uid = std::max<uid_t>(from, 60000); uid < 65000; ++uid)
    if (::getpwuid(uid) == nullptr && ::getgrgid(uid) == nullptr)
      return uid;
  return std::nullopt;
}

// A temporary directory that every account may pass through, as a home's
// parents are, and a uid that no account has (unusedUid): for trees that
// belong to an account nobody has, which only root can set up. Skips when
// not root, or when no uid is free.
class UnusedUidTest : public TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (::geteuid() != 0)
      GTEST_SKIP() << "files of another account can only be set up as root";
    const std::optional<uid_t> free = unusedUid();
    if (!free)
      GTEST_SKIP() << "no unused uid in 60000-64999";
    uid_ = *free;
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  }

  uid_t uid_ = 0;
};

// The group the kernel gives ids it has no name for, which an account
// without an entry in the account database acts with.
inline gid_t overflowGid() {
  std::ifstream in("/proc/sys/fs/overflowgid");
  gid_t gid = 65534;
  in >> gid;
  return gid;
}

// lchown to `uid` and group `uid` (a link itself, not its target), or the
// errno text.
inline std::string giveTo(const std::string& path, uid_t uid) {
  if (::lchown(path.c_str(), uid, uid) != 0)
    return "lchown " + path + ": " + std::strerror(errno);
  return "";
}

// Who the child of runInChild runs as.
enum class ChildUser {
  Same,         // the test's own ids
  Unprivileged, // uid/gid 65534 when the test runs as root, so that
                // permission checks apply; the test's own ids otherwise
};

// Runs `body` in a forked child process (so that it may change its ids or
// resource limits without touching the test process) and returns what body
// returned: empty for success, otherwise a description of what went wrong.
// A child that dies or fails to change ids yields a description too.
inline std::string runInChild(ChildUser user,
                              const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0)
    return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    if (user == ChildUser::Unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
         ::setuid(65534) != 0))
      result = "cannot drop privileges";
    else
      result = body();
    const char* p = result.data();
    std::size_t left = result.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0)
        break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0)
      break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid)
    return "waitpid failed";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child died with status " + std::to_string(status) + ": " + out;
  return out;
}

} // namespace haldrin::test
