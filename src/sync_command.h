// The sync command: brings authorized_keys up to date with the account's
// keys on the key service.
#pragma once

#include <string>
#include <vector>

#include "deadline.h"
#include "error.h"

namespace haldrin {

// Parses --api, --state and --authorized-keys; as root, becomes the account
// that owns the state file's path, if any, for the rest of the run
// (actAsOwnerOf in identity.h); loads the state file, fetches
// the keys (from --api for this run only when it is given, at any length),
// merges them into authorized_keys and prints
// "Synced <n> SSH keys into <path>", n being the number of distinct keys
// received. The wait for the lock of authorized_keys's directory ends with
// `deadline` too. Returns the first error unchanged; authorized_keys is
// untouched on every failure.
Status runSync(const Deadline& deadline, const std::vector<std::string>& args);

} // namespace haldrin
