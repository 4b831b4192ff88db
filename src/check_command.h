// The check command: one read-only report of everything between the key
// service and a working SSH login with the account's keys.
#pragma once

#include <string>
#include <vector>

#include "deadline.h"
#include "error.h"

namespace haldrin {

// Parses --state, --authorized-keys and --api as runSync does and prints
// one line per finding on standard output, each starting with "ok",
// "warn" or "FAIL": the state file (readable and valid; a mode other than
// 0600 or another owner than the running account is a warning); when the
// prune ledger beside it exists, its mode and owner, failed when `sync
// --prune` would refuse it (loadLedger's error: another owner, writable by
// others, broken); the service's answer to the keys call ("N keys"; a refusal with 403 says the
// server is not authorized yet; any other failure is the error sync would
// report); the keys the next sync would add, one "+ TYPE SHA256:FP
// COMMENT" line each (describeKeyLine), and how many are present already;
// the file's mode and owner, whether its account can read it and whether
// sshd's StrictModes accepts it (strictModesProblem); what sshd -T says
// for the account (PubkeyAuthentication, AuthorizedKeysFile, StrictModes),
// when it can be asked; and, where systemctl exists, whether a timer runs
// sync. The account is the one the file is for: as root the owner of its
// path (owningAccount) or of the file itself, else root; otherwise the
// running account. Text from outside is escaped and every line bounded;
// no user or server key is shown.
//
// It creates, writes and locks nothing. As root, it acts as the state
// file's owner as sync does (actAsOwnerOf), after asking sshd and
// systemctl, which that would no longer allow.
//
// Returns whether no line is a FAIL. Errors: the option parser's only;
// every other problem is a finding.
Result<bool> runCheck(const Deadline& deadline,
                      const std::vector<std::string>& args);

} // namespace haldrin
