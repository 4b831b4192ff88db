// The published key list: the service's exact answer for one account, kept
// outside every home, at <publish dir>/<account>/authorized_keys, where
// sshd reads it as one of the account's AuthorizedKeysFile entries. It
// mirrors the service: each sync that gets a complete answer replaces it
// whole, so a key the service no longer lists is gone after the next sync,
// with no ledger and no hand line to keep apart. The program writes it only
// where sshd's StrictModes rule would accept it, never creates the
// account's directory (the system unit or an administrator does, once, for
// the account), and writes as the account it is for.
//
// sync writes it (publishKeys); check reads what it needs about it
// (publishedListStatus), writing nothing.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "deadline.h"
#include "error.h"
#include "identity.h"
#include "key_list.h"
#include "line_list.h"

namespace haldrin {

// Where the lists live unless --publish-dir says otherwise; the system
// template unit's StateDirectory makes <this>/<account>.
inline constexpr std::string_view kDefaultPublishDir =
    "/var/lib/haldrin-client/keys";

// Whether `name` can be a directory of its own under the publish
// directory: not empty, not "." or "..", and without "/". Errors:
// "account name <name> cannot name a directory" (the name as found in the
// account database: the error printer escapes it).
Status checkAccountName(std::string_view name);

// "<dir>/<account>/authorized_keys", joined and cleaned (joinPath), after
// checkAccountName(account), whose error it returns.
Result<std::string> publishedListPath(std::string_view dir,
                                      std::string_view account);

// The account that uid `uid` is in the account database (accountOf), whose
// name the list's path then holds, as sshd's %u does at a login. Errors:
// accountOf's, "uid <uid> has no entry in the account database", and
// checkAccountName's.
Result<Account> publishingAccount(uid_t uid);

// What publishKeys wrote, and, when asked, what changed in it.
struct Publication {
  std::string path; // the list's path, as publishedListPath gives it
  // With a report: `added` are the keys the old list did not hold (views
  // into the keys published, valid while they live, in their order),
  // `removed` the old list's lines (trimmed, first copies, in its order)
  // that the keys no longer hold, `unchanged` the keys it held already; a
  // missing old list holds nothing. Without a report: empty, and the old
  // list is not read. `recorded` stays empty: the list keeps no ledger.
  KeyChanges changes;
};

// Replaces the list of `account` under `dir` with `keys`, cleaned as the
// merge cleans them (mergeLinesInto over an empty text: trimmed, blanks and
// repeats dropped, the first copy kept in its place, each followed by a
// line feed; no keys give an empty file). Nothing else in the account's
// directory is touched, and on every failure the list is as it was.
//
// The calling thread's identity is the one that writes: a root run has
// become the account already (placeAsOwner), or is publishing for root.
// The list's path is placed (placePath, placement.h: resolved as the
// kernel does, following no link it did not see), and every step works on
// what the walk holds: the exclusive lock (lockPlaced, placement.h, on
// the lock file ".authorized_keys.haldrin-client-lock" in the account's
// directory, made by the account, mode 0600, never removed: never the
// directory or the list, which another account may open; waited for until
// `deadline`), the read of the old list when `report` asks for one, and
// the atomic replacement (PreparedReplacement: temporary file
// ".authorized_keys.<random>", fsync, rename, directory fsync), mode 0600
// (sshd reads it as the account, and no one else needs to), owner and
// group the account's uid and primary group where the process may set
// them. A link at the list's name is replaced, never followed by the
// write.
//
// Before anything is written or locked: the account's directory must
// exist, sshd's StrictModes must accept it for the account
// (sshdDirectoriesProblem with the account's uid and home, on the
// directories the walk passed down to the one it holds and writes in), and
// the list's text must be at most `limits.maxBytes` long
// (KeyFileLimits: what the next run reads back). Errors:
// publishedListPath's; "<dir>/<account> does not exist: the system unit
// haldrin-client-sync@<account> creates it, or run: install -d -o <account>
// -m 0700 <dir>/<account>"; "sshd would refuse <path>: <reason>"; "<path>:
// the list would be <n> bytes, more than the 64 MiB (67108864 bytes) that
// the next run reads back: nothing was written; remove keys at the key
// service" (the limit as limitText words it); placePath's, lockPlaced's,
// readPlaced's (for the old list) and the replacement's.
Result<Publication> publishKeys(std::string_view dir, const Account& account,
                                const KeyList& keys, const Deadline& deadline,
                                bool report, KeyFileLimits limits = {});

// What publishKeys with a report would change, found on its road and
// stopped before its first write: the same placement, the same refusals of
// the account's directory (missing, or one sshd would refuse) and of a
// list too large, the same read of the old list, and so the same errors;
// `changes` are those that publishing would make of the list as it is now.
// Nothing is made or written and no lock file is made: the lock is taken
// only when its lock file is there (LockFile::IfThere, atomic_file.h: else
// the kernel is asked whether the account could make it, and its refusal
// is takeLockFile's), and held until it returns. A failure that only a
// write meets (a full disk, a temporary file the directory refuses beside
// a lock file that is there) is not foreseen.
Result<Publication> previewPublication(std::string_view dir,
                                       const Account& account,
                                       const KeyList& keys,
                                       const Deadline& deadline,
                                       KeyFileLimits limits = {});

// What check reports about an account's list, read without writing.
struct PublishedListStatus {
  std::string path;             // publishedListPath's
  bool directoryExists = false; // whether <dir>/<account> is a directory
  bool exists = false;          // whether the list is there (a link counts
                                // when its target is a file)
  struct timespec modified {};  // the list's modification time, when it
                                // exists
  std::size_t keys = 0;         // its lines that are not blank
  // sshd's StrictModes verdict for the account (its uid and home): "" when
  // it would accept, else the reason as strict_modes.h words it
  // (sshdProblem, placement.h): of the list when it exists; else of its
  // directory, whether a list written there would be accepted, when that
  // exists; else the realpath failure of the directory.
  std::string sshdProblem;
};

// The status of the list of `account` under `dir`, placed and read with
// the caller's rights, following links as sshd does. Errors:
// publishedListPath's, placePath's, and readPlaced's for the list
// ("<path>: not a regular file", "open <path>: Permission denied", ...).
Result<PublishedListStatus> publishedListStatus(std::string_view dir,
                                                const Account& account);

} // namespace haldrin
