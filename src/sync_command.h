// The sync command: brings authorized_keys up to date with the account's
// keys on the key service.
#pragma once

#include <string>
#include <vector>

#include "deadline.h"
#include "error.h"

namespace haldrin {

// Parses --api, --state, --authorized-keys, --prune, --verbose, --publish,
// --publish-dir and --dry-run; as root, becomes the account
// that owns the state file's path, if any, for the rest of the run
// (placeAsOwner in placement.h); loads the state file through the
// descriptor that walk judged, fetches
// the keys (from --api for this run only when it is given, at any length),
// merges them into authorized_keys and prints
// "Synced <n> SSH keys into <path>", n being the number of distinct keys
// received. The wait for the lock of authorized_keys (its lock file) ends
// with `deadline` too. Returns the first error unchanged; authorized_keys is
// untouched on every failure but the last one below.
//
// Without --prune and --verbose, that is all. With either, the merge also
// tells what changed (writeAuthorizedKeys asked for a report), and every
// removed line is reported on standard error as "removed: <describeKeyLine>".
//
// --verbose adds on standard error, before the merge, "request: GET <url>"
// (shown by shownURL: no password, no keys) and "answer: <status text>,
// <n> bytes in <ms> ms", as far as the request got; after it, one
// "added: <describeKeyLine>" per added key and "<a> added, <r> removed,
// <k> unchanged".
//
// --prune takes the ledger's lock (lockLedger: a lock file beside the state
// file), waiting for another pruning run until `deadline`, and holds it until
// the ledger is saved; then it reads the ledger beside the state file
// (ledgerPathFor; one that loadLedger refuses ends the run before the
// request) and removes the lines whose digests the ledger holds for the
// absolute, cleaned authorized_keys path and that the service no longer
// lists. An answer without keys removes nothing and says "the service listed
// no keys: nothing is pruned". Before the rename, the ledger the merge would
// leave is checked to fit the size its next run reads (ledgerTextToSave); if
// it does not, the run fails with that error and nothing has changed. After
// the rename, the ledger gets the digests recorded by the merge, and is
// written only when they differ from what it held or it was read in an older
// format; a failure to write it is returned (then authorized_keys has
// changed, the report lines have been written, and the lines it failed to
// record count as hand-written from then on). Without --prune, the ledger is
// neither locked, read nor written.
//
// --publish also writes the published list (publishKeys, published_list.h)
// of the account the run acts as by then (publishingAccount of the
// effective uid, looked up before the state file is read) under
// --publish-dir (default kDefaultPublishDir), with the same keys, after
// the merge and only when it succeeded, and prints a second "Synced <n>
// SSH keys into <list path>". Without --authorized-keys it publishes only:
// authorized_keys is not read, merged nor written, and the ledger is
// neither locked, read nor written. An answer without keys empties the
// list and says on standard error "the service listed no keys: the
// published list <path> is now empty". With --verbose, on standard error:
// "added to published list: <describeKeyLine>" and "removed from published
// list: <describeKeyLine>" per key, then "published list: <a> added, <r>
// removed, <k> unchanged". Its errors, and then the list is as it was,
// start "publish: ". Option errors, before anything else: "option
// -publish-dir needs -publish", "option -prune needs -authorized-keys when
// -publish is given".
//
// --dry-run tells what the run would change, and changes nothing: the same
// placements as the same accounts, the same request, the same ledger read
// and merge (previewAuthorizedKeys, authorized_keys.h; previewPublication,
// published_list.h), the same checks, and so the same errors and status,
// with every write left out: no file, directory or lock file is made, no
// ledger saved, and a lock is taken (lockLedger, and beside each file)
// only where its lock file is there. Its report on standard error is what
// --verbose would report for the same state, with or without --verbose;
// in place of each "Synced <n> SSH keys into <path>", "Dry run: would sync
// <n> SSH keys into <path>; nothing was written".
Status runSync(const Deadline& deadline, const std::vector<std::string>& args);

} // namespace haldrin
