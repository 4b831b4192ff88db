#include "register_command.h"

#include <climits>
#include <cstdio>
#include <unistd.h>

#include "api_client.h"
#include "keys.h"
#include "options.h"
#include "placement.h"
#include "state_file.h"
#include "text.h"

namespace haldrin {

namespace {

// Removes the user key from the front of the arguments: the first argument
// becomes the positional key when none was given and it is no option, and
// one copy equal to the positional key is dropped (main passes a bare key
// both ways).
void takePositionalUserKey(std::vector<std::string>& args,
                           std::string& positional) {
  if (positional.empty() && !args.empty() && !args.front().starts_with('-')) {
    positional = std::move(args.front());
    args.erase(args.begin());
  }
  if (!positional.empty() && !args.empty() && args.front() == positional)
    args.erase(args.begin());
}

// Trailing slashes reduced to exactly one; "" becomes "/".
std::string normalizeBaseURL(std::string url) {
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  url += '/';
  return url;
}

void printRegistered(const std::string& userKey, const std::string& serverKey,
                     const std::string& statePath) {
  std::printf("Registered server for user %s\n", userKey.c_str());
  std::printf("Server key: %s\n", serverKey.c_str());
  std::printf("Saved state to %s\n", statePath.c_str());
  std::printf("Authorize this server in the management portal, then run "
              "`sync` to update authorized_keys.\n");
  std::fflush(stdout);
}

} // namespace

std::string defaultApiBaseURL() { return HALDRIN_DEFAULT_API_URL; }

std::string defaultServerName() {
  // gethostname needs room for the name and its NUL: a name of the full
  // HOST_NAME_MAX bytes in a shorter buffer fails with ENAMETOOLONG. The
  // last byte is set again in case a system cuts the name without one.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0)
    return "linux";
  name[HOST_NAME_MAX] = '\0';
  if (trimSpace(name).empty())
    return "linux";
  return name;
}

Status runRegister(const Deadline& deadline, std::vector<std::string> args,
                   std::string positionalUserKey) {
  takePositionalUserKey(args, positionalUserKey);

  OptionSet options;
  options.define("api", defaultApiBaseURL());
  options.define("state", defaultStatePath());
  options.define("name", defaultServerName());
  options.define("user-id", "");
  TRY(options.parse(args));
  // As root, a state file in an account's territory is written as that
  // account, directories included, and so is the request made for it. A
  // path that cannot be resolved fails on the save, after the request, as
  // the account's own run does; one that several accounts may write is
  // refused before anything is sent.
  TRY_ASSIGN(OwnedPlacement placed,
             placeAsOwner(options.value("state"), FinalFile::Counts,
                          Acting::ForGood, Unresolved::LeftToItsUse));

  std::string userKey(trimSpace(options.value("user-id")));
  if (userKey.empty())
    userKey = trimSpace(positionalUserKey);
  TRY(validateKey(userKey, "user id"));

  TRY_ASSIGN(std::string serverKey, generateKey(kKeyLength));
  const std::string& api = options.value("api");
  const std::string& name = options.value("name");
  TRY(registerServer(deadline, api, userKey, serverKey, name));

  const state record{
      .APIBaseURL = normalizeBaseURL(api),
      .UserKey = userKey,
      .ServerKey = serverKey,
      .Name = name,
      .CreatedAt = Timestamp::fromSystemClock(std::chrono::system_clock::now()),
  };
  const std::string& statePath = options.value("state");
  if (placed.unresolved)
    return fail(std::move(*placed.unresolved));
  TRY(saveState(placed.placed, record));

  printRegistered(userKey, serverKey, statePath);
  return {};
}

} // namespace haldrin
