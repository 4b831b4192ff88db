// The check command: one read-only report of everything between the key
// service and a working SSH login with the account's keys.
#pragma once

#include <string>
#include <vector>

#include "deadline.h"
#include "error.h"

namespace haldrin {

// Parses --state, --authorized-keys and --api as runSync does,
// --publish-dir (default kDefaultPublishDir) as sync --publish does, and
// --json (below); prints one line per finding on standard output, each
// starting with "ok", "warn" or "FAIL": the state file (readable and
// valid; a mode other than 0600 or another owner than the running account
// is a warning); when the prune ledger beside it exists, its mode and
// owner, failed when `sync --prune` would refuse it (loadLedger's error:
// another owner, writable by others, broken); the service's answer to the
// keys call ("N keys"; a refusal with 403 says the server is not
// authorized yet; any other failure is the error sync would report); the
// keys the next sync would add, one "+ TYPE SHA256:FP
// COMMENT" line each (describeKeyLine), and how many are present already;
// the file's mode and owner, whether its account can read it and whether
// sshd's StrictModes accepts it (strictModesProblem); what sshd -T says
// for the account (PubkeyAuthentication, AuthorizedKeysFile, StrictModes),
// when it can be asked; the account's published list; and, where
// systemctl exists, whether a timer runs sync.
//
// The published list (publishedListPath for the account's name under the
// publish directory, made absolute) is read as the account, as sshd reads
// it (publishedListStatus), and reported so:
// - not in use: no list and no account directory: "ok published list:
//   not in use (<list> does not exist)" (or, for an account without a
//   usable name, "(<why>)"), the one line about it unless sshd names it;
// - sshd -T, when asked: "ok" when AuthorizedKeysFile (expanded by
//   expandAuthorizedKeysFile) includes the list, "warn" when it does not
//   while the list or its directory exists (its keys let no one in). That
//   sshd does not read the --authorized-keys file is then "ok" rather than
//   "FAIL" when it reads an existing list instead, and a missing
//   --authorized-keys file is "ok" rather than "warn" (sync --publish alone
//   leaves it to its owner);
// - a directory without a list: "warn" (sync --publish writes it), and a
//   second "warn" with the reason when sshd's StrictModes would refuse a
//   list there (sync --publish then refuses to write it);
// - an existing list: its number of keys (lines not blank) and its age
//   ("updated 3 min ago"), a "warn" when older than an hour (nothing may
//   be publishing it); "FAIL" with strictModesProblem's reason when sshd's
//   StrictModes refuses it, else "ok" (nothing when StrictModes is off);
//   and a "warn" when the --authorized-keys file still holds lines that
//   the ledger says a sync added (counted as the merge finds the ledger's
//   lines), which the list does not revoke;
// - a list that cannot be read as the account: "FAIL" with the error.
//
// The account is the one the file is for: as root the account of its
// path (placePath's owner) or the owner of the file itself, else root;
// otherwise the running account. As root, a path that several accounts may
// write, which sync refuses, is a "FAIL" with the walk's reason. Text from outside is escaped and every line bounded;
// no user or server key is shown.
//
// With --json (a switch, as options.h reads one) the same findings, in the
// same order, are printed instead as one JSON document on one line:
// {"subject": {"account": {"name": NAME or null, "uid": UID},
// "state_file": PATH, "authorized_keys": PATH, "published_list": PATH or
// null}, "findings": [{"level": "ok"|"warn"|"fail", "code": CODE,
// "message": TEXT}, ...]}. TEXT is the line of the text report after its
// level word (escaped and bounded alike); the subject's strings are
// escaped the same way. CODE names the kind of finding, the same for every
// finding of that kind whatever its text: lower-case words joined by
// hyphens, grouped by dots ("state.not-registered",
// "service.not-authorized", "keys.missing", "sshd.not-reading-list"; the
// manual page lists every one); each code always comes with one level.
// Both renderings are of one list of findings.
//
// It creates, writes and locks nothing. Every file it looks at is placed
// (placement.h) and judged and read through what the walk holds. As root,
// it looks at the subject's files with the subject's file-system identity,
// and then acts as the state file's owner for good as sync does
// (placeAsOwner), after asking sshd and systemctl, which that would no
// longer allow.
//
// Returns whether no finding is a FAIL. Errors: the option parser's only
// (then nothing is printed); every other problem is a finding.
Result<bool> runCheck(const Deadline& deadline,
                      const std::vector<std::string>& args);

} // namespace haldrin
