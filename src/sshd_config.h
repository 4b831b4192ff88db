// What the SSH daemon makes of its configuration for one account: its own
// answer (`sshd -T`), read and checked, and the AuthorizedKeysFile entries
// expanded the way the daemon expands them at a login.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "error.h"

namespace haldrin {

// The settings that decide whether a key file is used at a login.
struct SshdSettings {
  bool pubkeyAuthentication = true;
  bool strictModes = true;
  // The AuthorizedKeysFile entries as written, unexpanded; empty for
  // "none".
  std::vector<std::string> authorizedKeysFiles;
};

// The daemon's program, where Debian installs it.
inline constexpr std::string_view kSshdPath = "/usr/sbin/sshd";

// Reads the output of `sshd -T`: one "keyword value" line per setting,
// keywords in lower case. Only "pubkeyauthentication", "strictmodes"
// ("yes" or "no") and "authorizedkeysfile" (entries separated by spaces,
// "none" for no file) are looked at; each must be there exactly once.
// The output is untrusted: errors quote nothing of it but the keyword.
// Errors: "sshd -T: no <keyword> line", "sshd -T: <keyword> given twice",
// "sshd -T: <keyword> is neither yes nor no".
Result<SshdSettings> parseSshdSettings(std::string_view output);

// An AuthorizedKeysFile entry as sshd expands it for a login: "%%" is
// "%", "%h" the home directory, "%u" the account's name, "%U" its uid;
// a result that is not absolute is taken relative to the home directory.
// Cleaned lexically. Errors: "unknown escape %<c> in AuthorizedKeysFile"
// (sshd refuses those too), "% at the end of AuthorizedKeysFile".
Result<std::string> expandAuthorizedKeysFile(std::string_view entry,
                                             std::string_view user,
                                             std::string_view home, uid_t uid);

// Runs `<sshd> -T -C user=<user>,host=localhost,addr=127.0.0.1` (no shell,
// a fixed environment, killed after `timeout`, at most 64 KiB of output
// read) and parses its answer. `user` must hold neither a comma nor white
// space. Errors: runProcess's; "sshd -T failed: <first line of its
// standard error>" (escaped and cut) when it ends with another status than
// 0 or by a signal; "sshd -T took too long"; parseSshdSettings's.
Result<SshdSettings> readSshdSettings(const std::string& sshd,
                                      std::string_view user,
                                      std::chrono::milliseconds timeout);

} // namespace haldrin
