// The places on the real system that the tests as root which involve sshd
// or published lists make and clean up: a drop-in of sshd's configuration,
// sshd's privilege separation directory, and a publish directory where
// sshd's StrictModes rule can hold.
#pragma once

#include <filesystem>
#include <functional>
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

// A publish layout: the change that makes it from the one the system unit
// makes (`base` root's, 0755; `accountDir` root's, 0700, for root's list),
// and the directory sshd's StrictModes rule then refuses for root's list
// ("" when it accepts).
struct PublishLayout {
  const char* name;
  std::function<void()> change;
  std::string refused;
};

// The layouts that sync --publish and check are both tried on, so that the
// two are held to the same verdicts. `stranger`: a uid of no account;
// `shared`: a group that another account has as its primary group.
inline std::vector<PublishLayout> publishLayouts(const std::string& base,
                                                 const std::string& accountDir,
                                                 uid_t stranger,
                                                 gid_t shared) {
  return {
      {"the layout the system unit makes", [] {}, ""},
      {"the account's directory writable by others",
       [=] { ASSERT_EQ(::chmod(accountDir.c_str(), 0757), 0); }, accountDir},
      {"the account's directory writable by a group with other members",
       [=] {
         ASSERT_EQ(::chown(accountDir.c_str(), 0, shared), 0);
         ASSERT_EQ(::chmod(accountDir.c_str(), 0775), 0);
       },
       accountDir},
      {"the base owned by neither root nor the account",
       [=] { ASSERT_EQ(giveTo(base, stranger), ""); }, base},
  };
}

// Back to the layout the system unit makes.
inline void restorePublishLayout(const std::string& base,
                                 const std::string& accountDir) {
  ASSERT_EQ(::chown(base.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(accountDir.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(accountDir.c_str(), 0700), 0);
}

} // namespace haldrin::test
