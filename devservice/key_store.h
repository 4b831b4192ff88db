// The dev service's data: accounts with their public keys, and the servers
// registered under them. Every member function may be called from any of
// the HTTP server's worker threads.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace haldrin::devservice {

// Whether a registered server may fetch its account's keys.
enum class Authorization { Pending, Authorized };

// Why a keys request is refused.
enum class Refusal { UnknownServer, NotAuthorized };

// The text the service answers with for a refusal.
std::string_view refusalText(Refusal refusal);

// Checks a user or server key the way the client does: exactly 8 bytes and
// no space, tab, line feed or carriage return. Returns the problem as a
// short text starting with `field`, or nothing when the key is acceptable.
std::optional<std::string> keyProblem(std::string_view field,
                                      std::string_view key);

class KeyStore {
public:
  // onRegister is the authorization that every new registration starts
  // with: Pending as on the real service, Authorized for demos.
  explicit KeyStore(Authorization onRegister);

  // Records serverKey as a server of the account userKey, creating the
  // account when it is new. A server key registered before is replaced
  // (and authorized again only if onRegister says so), as when a server
  // registers a second time.
  void registerServer(const std::string& userKey, const std::string& serverKey,
                      const std::string& name);

  // The keys of the account, in the order they were added, for a server
  // that is registered under that same account and authorized. A server
  // registered under another account counts as unknown, so that a guessed
  // server key reveals nothing.
  std::expected<std::vector<std::string>, Refusal>
  keysForServer(const std::string& userKey,
                const std::string& serverKey) const;

  // Appends to the account each key it does not hold yet, creating the
  // account when it is new. Returns the account's keys afterwards.
  std::vector<std::string> addKeys(const std::string& userKey,
                                   const std::vector<std::string>& keys);

  // Removes from the account every key equal to one of `keys` (as the
  // owner revokes a key in the management portal); keys it does not hold
  // are ignored. Returns the account's keys afterwards (none for an account
  // that does not exist, which is not created).
  std::vector<std::string> removeKeys(const std::string& userKey,
                                      const std::vector<std::string>& keys);

  // Replaces the account's keys with exactly `keys`, blanks and repeats
  // included, so that tests can make the service answer with odd lists.
  // Returns the account's keys afterwards.
  std::vector<std::string> replaceKeys(const std::string& userKey,
                                       std::vector<std::string> keys);

  // Authorizes a registered server. Returns false when no server with that
  // key is registered.
  bool authorize(const std::string& serverKey);

  // Everything the store holds:
  // {"accounts": {userKey: [key, ...]},
  //  "servers": [{"serverKey","userKey","name","authorized"}, ...]}.
  nlohmann::ordered_json snapshot() const;

private:
  struct Server {
    std::string userKey;
    std::string name;
    Authorization authorization;
  };

  mutable std::mutex mutex_;
  const Authorization onRegister_;
  std::map<std::string, std::vector<std::string>> accounts_;
  std::map<std::string, Server> servers_;
};

} // namespace haldrin::devservice
