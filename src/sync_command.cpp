#include "sync_command.h"

#include <cstdio>

#include "api_client.h"
#include "authorized_keys.h"
#include "identity.h"
#include "options.h"
#include "state_file.h"

namespace haldrin {

Status runSync(const Deadline& deadline, const std::vector<std::string>& args) {
  OptionSet options;
  options.define("api", "");
  options.define("state", defaultStatePath());
  options.define("authorized-keys", defaultAuthorizedKeysPath());
  TRY(options.parse(args));
  // A state file in an account's territory is that account's word: the
  // whole run becomes that account's before reading it.
  TRY(actAsOwnerOf(options.value("state")));

  TRY_ASSIGN(state saved, loadState(options.value("state")));
  const std::string& override = options.value("api");
  const std::string& base = override.empty() ? saved.APIBaseURL : override;

  TRY_ASSIGN(auto keys,
             fetchKeys(deadline, base, saved.UserKey, saved.ServerKey));
  const std::string& keysPath = options.value("authorized-keys");
  TRY(writeAuthorizedKeys(keysPath, keys, deadline));

  std::printf("Synced %zu SSH keys into %s\n", keys.size(), keysPath.c_str());
  std::fflush(stdout);
  return {};
}

} // namespace haldrin
