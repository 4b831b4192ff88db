/*
 * Keeps accounts and servers in two maps guarded by one mutex, which each member function after
 * the constructor holds for its whole body. Results are returned as copies, so no caller keeps a
 * reference into the maps once the lock is gone. A server points to its account by the userKey
 * string. It is registered first, authorized either then or by a later call, and only after that
 * given keys.
 */
#include "key_store.h"

#include <algorithm>

namespace haldrin::devservice {

std::string_view refusalText(Refusal refusal) {
  switch (refusal) {
  case Refusal::UnknownServer:
    return "unknown server";
  case Refusal::NotAuthorized:
    return "server is not authorized yet";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new refusal lacks its text.
  return "refused";
}

std::optional<std::string> keyProblem(std::string_view field,
                                      std::string_view key) {
  // The size is in bytes, so four two-byte UTF-8 characters pass.
  if (key.size() != 8)
    return std::string(field) + " must be exactly 8 characters";
  // Only these four count as white space for the client, and whatever the
  // client accepts must be accepted here too (a form feed passes).
  if (key.find_first_of(" \t\n\r") != std::string_view::npos)
    return std::string(field) + " must not contain whitespace";
  return std::nullopt;
}

KeyStore::KeyStore(Authorization onRegister) : onRegister_(onRegister) {}

void KeyStore::registerServer(const std::string& userKey,
                              const std::string& serverKey,
                              const std::string& name) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing account's keys alone, whereas insert_or_assign below overwrites
  // the server's whole record, its account and authorization included.
  accounts_.try_emplace(userKey);
  servers_.insert_or_assign(serverKey, Server{userKey, name, onRegister_});
}

std::expected<std::vector<std::string>, Refusal>
KeyStore::keysForServer(const std::string& userKey,
                        const std::string& serverKey) const {
  std::lock_guard lock(mutex_);
  auto server = servers_.find(serverKey);
  // The account is compared before the authorization, so a pending server asked for under the
  // wrong account is reported as unknown, not as pending.
  if (server == servers_.end() || server->second.userKey != userKey)
    return std::unexpected(Refusal::UnknownServer);
  if (server->second.authorization != Authorization::Authorized)
    return std::unexpected(Refusal::NotAuthorized);
  auto account = accounts_.find(userKey);
  if (account == accounts_.end())
    return std::vector<std::string>{};
  return account->second;
}

std::vector<std::string>
KeyStore::addKeys(const std::string& userKey,
                  const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  auto& held = accounts_[userKey];
  for (const auto& key : keys) {
    // The search covers keys appended earlier in this call: holding [a] and given [b, a, b], the
    // account ends with [a, b].
    if (std::find(held.begin(), held.end(), key) == held.end())
      held.push_back(key);
  }
  return held;
}

std::vector<std::string>
KeyStore::removeKeys(const std::string& userKey,
                     const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  auto account = accounts_.find(userKey);
  if (account == accounts_.end())
    return {};
  // Every equal copy goes and the rest keep their order, which matters since replaceKeys can store
  // repeats: [a, b, a] without a becomes [b].
  std::erase_if(account->second, [&keys](const std::string& held) {
    return std::find(keys.begin(), keys.end(), held) != keys.end();
  });
  return account->second;
}

std::vector<std::string> KeyStore::replaceKeys(const std::string& userKey,
                                               std::vector<std::string> keys) {
  std::lock_guard lock(mutex_);
  auto& held = accounts_[userKey];
  held = std::move(keys);
  return held;
}

bool KeyStore::authorize(const std::string& serverKey) {
  std::lock_guard lock(mutex_);
  auto server = servers_.find(serverKey);
  if (server == servers_.end())
    return false;
  // Authorizing again is harmless and also returns true.
  server->second.authorization = Authorization::Authorized;
  return true;
}

nlohmann::ordered_json KeyStore::snapshot() const {
  std::lock_guard lock(mutex_);
  // Made an object explicitly, as the list below is made an array, so that an empty store gives {}
  // and [] rather than null.
  auto accounts = nlohmann::ordered_json::object();
  for (const auto& [userKey, keys] : accounts_)
    accounts[userKey] = keys;
  auto servers = nlohmann::ordered_json::array();
  for (const auto& [serverKey, server] : servers_) {
    // A braced list of pairs that each start with a string becomes a JSON object; ordered_json
    // keeps the fields in this order.
    servers.push_back(
        {{"serverKey", serverKey},
         {"userKey", server.userKey},
         {"name", server.name},
         {"authorized", server.authorization == Authorization::Authorized}});
  }
  nlohmann::ordered_json all;
  all["accounts"] = std::move(accounts);
  all["servers"] = std::move(servers);
  return all;
}

} // namespace haldrin::devservice
