// The register command: enrols this server with the key service.
#pragma once

#include <string>
#include <vector>

#include "deadline.h"
#include "error.h"

namespace haldrin {

// The key service's base URL that register uses when --api is not given.
std::string defaultApiBaseURL();

// The host name as the system reports it, up to its longest (HOST_NAME_MAX,
// 64 bytes on Linux), or "linux" when the lookup fails or the name is
// blank. Never fails.
std::string defaultServerName();

// Registers the server: takes the positional user key (from the arguments
// when not given), parses --api, --state, --name, --user-id and
// --user-id-file; with --user-id-file, refuses a user key on the command
// line too ("--user-id-file and a user key on the command line cannot be
// given together") and reads the key from the file, or standard input for
// "-", before anything else (as root, with the rights of the account whose
// territory holds the file; refused unless a regular file of at most 1024
// bytes that no one but root, its owner and the reader may read, holding
// the key and at most one line break); as root, becomes the account that
// owns the state file's path, if any, for the rest of the run, and places
// the state file as that account (placeAsOwner in placement.h,
// Unresolved::LeftToItsUse: a path that several accounts may write is
// refused here, while one the kernel cannot resolve fails on the save,
// after the request, as for any other account); validates the user key,
// generates a server key, announces the server, saves the state file and
// prints four lines, the first showing a key from a file as "***". Returns
// the first error unchanged; nothing is printed unless every step
// succeeded.
Status runRegister(const Deadline& deadline, std::vector<std::string> args,
                   std::string positionalUserKey);

} // namespace haldrin
