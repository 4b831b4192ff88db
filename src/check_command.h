// The check command: one read-only report of everything between the key
// service and a working SSH login with the account's keys.
#pragma once

#include <string>
#include <vector>

#include "deadline.h"
#include "error.h"

namespace haldrin {

// Parses --state, --authorized-keys and --api as runSync does,
// --publish-dir as sync --publish does, and the switch --json; looks at the
// state file and the prune ledger, asks the service for the keys, and looks
// at the key file, the account's published list, what sshd -T says for the
// account and whether a timer runs sync; prints the findings (report.h),
// as lines or, with --json, as one JSON document. The manual page lists
// every finding and its code.
//
// The account is the one the file is for: as root, the account of its
// path or the owner of the file, else root; otherwise the running account.
// Creates, writes and locks nothing. As root it asks sshd and systemctl
// first, looks at the account's files with the account's file-system
// identity, then acts as the state file's owner for good, as sync does.
//
// Returns whether no finding is a FAIL. Errors: the option parser's only
// (then nothing is printed); every other problem is a finding.
Result<bool> runCheck(const Deadline& deadline,
                      const std::vector<std::string>& args);

} // namespace haldrin
