#include "sync_command.h"

#include <cstdio>

#include "api_client.h"
#include "authorized_keys.h"
#include "options.h"
#include "state_file.h"

namespace haldrin {

Status runSync(const Deadline& deadline, const std::vector<std::string>& args) {
  OptionSet options;
  options.define("api", "");
  options.define("state", defaultStatePath());
  options.define("authorized-keys", defaultAuthorizedKeysPath());
  TRY(options.parse(args));

  TRY_ASSIGN(state saved, loadState(options.value("state")));
  const std::string& override = options.value("api");
  const std::string& base = override.empty() ? saved.APIBaseURL : override;

  TRY_ASSIGN(auto keys,
             fetchKeys(deadline, base, saved.UserKey, saved.ServerKey));
  const std::string& keysPath = options.value("authorized-keys");
  TRY(writeAuthorizedKeys(keysPath, keys));

  std::printf("Synced %zu SSH keys into %s\n", keys.size(), keysPath.c_str());
  std::fflush(stdout);
  return {};
}

} // namespace haldrin
