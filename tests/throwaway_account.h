// An account made for one test with useradd and removed with userdel when
// the test ends, however it ends: for the tests as root that need an
// account with a name in the account database (sshd's logins, lists
// published under the account's name).
#pragma once

#include <cerrno>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

#include "external_servers.h"
#include "process_util.h"

namespace haldrin::test {

// Runs `command` and returns "" when it ended with status 0, else what it
// said.
inline std::string runQuietly(const std::vector<std::string>& command) {
  RunOptions o;
  o.timeoutSeconds = 30;
  const RunResult r =
      runProgram(command.front(), {command.begin() + 1, command.end()}, o);
  if (r.exitStatus == 0)
    return "";
  return command.front() + " ended with " + std::to_string(r.exitStatus) +
         " (signal " + std::to_string(r.signal) + "): " + r.err + r.out;
}

// An account for one test, removed when the object goes, however the test
// ends. Its password is "*": no password logs in, and the account is not
// locked, which sshd would hold against keys too.
class ThrowawayAccount {
public:
  ThrowawayAccount(std::string name, std::string home)
      : name_(std::move(name)), home_(std::move(home)) {
    error_ = runQuietly({findProgram("useradd"), "--home-dir", home_,
                         "--no-create-home", "--shell", "/bin/sh",
                         "--password", "*", "--user-group", name_});
    if (!error_.empty())
      return;
    created_ = true;
    const passwd* entry = ::getpwnam(name_.c_str());
    if (entry == nullptr) {
      error_ = "useradd left no entry for " + name_;
      return;
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
  }
  ~ThrowawayAccount() {
    if (created_)
      runQuietly({findProgram("userdel"), "--force", name_});
  }
  ThrowawayAccount(const ThrowawayAccount&) = delete;
  ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }

  // Makes the home, mode 0755, owned by the account and its group: "" when
  // done, else what failed.
  std::string makeHome() const {
    if (::mkdir(home_.c_str(), 0755) != 0 ||
        ::chmod(home_.c_str(), 0755) != 0 ||
        ::chown(home_.c_str(), uid_, gid_) != 0)
      return home_ + ": " + std::strerror(errno);
    return "";
  }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

private:
  std::string name_, home_, error_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A group for one test (groupadd), with `members` as its listed members
// (gpasswd -M, names joined by commas; empty: none), removed with groupdel
// when the object goes.
class ThrowawayGroup {
public:
  ThrowawayGroup(std::string name, const std::string& members)
      : name_(std::move(name)) {
    error_ = runQuietly({findProgram("groupadd"), name_});
    if (!error_.empty())
      return;
    created_ = true;
    if (!members.empty())
      error_ = runQuietly({findProgram("gpasswd"), "-M", members, name_});
  }
  ~ThrowawayGroup() {
    if (created_)
      runQuietly({findProgram("groupdel"), name_});
  }
  ThrowawayGroup(const ThrowawayGroup&) = delete;
  ThrowawayGroup& operator=(const ThrowawayGroup&) = delete;

  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

private:
  std::string name_, error_;
  bool created_ = false;
};

// A group that other accounts have as their primary group: sshd counts its
// write permission against a directory, unlike the owner's private group.
inline std::optional<gid_t> sharedGroup() {
  std::optional<gid_t> found;
  ::setpwent();
  while (const struct passwd* entry = ::getpwent())
    if (entry->pw_uid != 0 && entry->pw_gid != 0) {
      found = entry->pw_gid;
      break;
    }
  ::endpwent();
  return found;
}

} // namespace haldrin::test
