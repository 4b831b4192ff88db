// The places on the real system that the tests as root which involve sshd
// or published lists make and clean up: a drop-in of sshd's configuration,
// sshd's privilege separation directory, and a publish directory where
// sshd's StrictModes rule can hold.
#pragma once

#include <filesystem>
#include <optional>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "test_util.h"

namespace haldrin::test {

inline constexpr const char* kSshdDropInDir = "/etc/ssh/sshd_config.d";

// A file of sshd's drop-in directory, removed when the object goes.
class SshdDropIn {
public:
  explicit SshdDropIn(std::string path) : path_(std::move(path)) {}
  ~SshdDropIn() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  SshdDropIn(const SshdDropIn&) = delete;
  SshdDropIn& operator=(const SshdDropIn&) = delete;
  void write(const std::string& text) const { writeFile(path_, text); }
  void clear() const {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

private:
  std::string path_;
};

// /run/sshd, without which sshd refuses to start and sshd -T to answer,
// made when missing and left in place: another daemon may be using it by
// then (another test run in parallel by ctest, or the system's own sshd),
// and one whose directory went away refuses every connection. It is what
// sshd's own unit makes in /run, which a reboot empties.
class PrivsepDirectory {
public:
  PrivsepDirectory() { ::mkdir("/run/sshd", 0755); }
  PrivsepDirectory(const PrivsepDirectory&) = delete;
  PrivsepDirectory& operator=(const PrivsepDirectory&) = delete;
};

// Whether sshd's StrictModes rule accepts `dir` and every directory above
// it as root's: each owned by root and writable by neither its group nor
// others.
inline bool rootOnlyChain(std::filesystem::path dir) {
  for (;;) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != 0 || (st.st_mode & 022) != 0)
      return false;
    if (dir == dir.parent_path())
      return true;
    dir = dir.parent_path();
  }
}

// A directory that sshd's rule accepts as the root of published lists: a
// root-owned 0755 directory, removed with all it holds when the object
// goes. Needs root. It is made under /run, which a reboot empties, where
// /run is root's and 0755 as on a booted system; else under /var/lib,
// where the lists live on a server (a chroot may mount /run as a bare
// tmpfs, world-writable and sticky like /tmp, which sshd refuses).
class PublishBase {
public:
  PublishBase() {
    for (const char* parent : {"/run", "/var/lib"}) {
      if (!rootOnlyChain(parent))
        continue;
      std::string pattern = std::string(parent) + "/haldrin-test-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr)
        return;
      if (::chmod(pattern.c_str(), 0755) != 0) {
        ::rmdir(pattern.c_str());
        return;
      }
      path_ = pattern;
      return;
    }
  }
  ~PublishBase() {
    std::error_code ec;
    if (!path_.empty())
      std::filesystem::remove_all(path_, ec);
  }
  PublishBase(const PublishBase&) = delete;
  PublishBase& operator=(const PublishBase&) = delete;

  // "" when it could not be made.
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// Root's places for published lists under a new PublishBase: `base`, the
// directory given as --publish-dir; `accountDir`, root's directory in it;
// `list`, root's list there. Removed with all they hold when the object
// goes.
struct RootPublishPlaces {
  // Makes the base and, with `withAccountDir`, root's directory in it as the
  // system unit makes it (root's, 0700). Skips the test unless it runs as
  // root; fails it, fatally, when no base can be made. Call it under
  // ASSERT_NO_FATAL_FAILURE.
  void make(bool withAccountDir) {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: a publish directory that sshd's rule "
                      "accepts is root's, outside /tmp";
    owner.emplace();
    base = owner->path();
    ASSERT_NE(base, "")
        << "cannot make a directory under /run or /var/lib that sshd accepts";
    accountDir = base + "/root";
    list = accountDir + "/authorized_keys";
    if (withAccountDir) {
      ASSERT_EQ(::mkdir(accountDir.c_str(), 0700), 0) << accountDir;
    }
  }

  // The arguments of a run that publishes there.
  std::vector<std::string> args() const {
    return {"--publish", "--publish-dir", base};
  }

  std::optional<PublishBase> owner;
  std::string base, accountDir, list;
};

} // namespace haldrin::test
