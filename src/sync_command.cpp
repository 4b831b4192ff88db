#include "sync_command.h"

#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "api_client.h"
#include "authorized_keys.h"
#include "file_io.h"
#include "fingerprint.h"
#include "ledger.h"
#include "options.h"
#include "placement.h"
#include "published_list.h"
#include "state_file.h"
#include "text.h"

namespace haldrin {
namespace {

// A note on standard error: what a run did beyond its one line of output.
void note(std::string_view line) { printLine(STDERR_FILENO, line); }

void noteRequest(const FetchReport& report) {
  if (!report.url.empty())
    note("request: GET " + report.url);
  if (report.status != 0)
    note("answer: " + report.statusText + ", " + std::to_string(report.bytes) +
         " bytes in " + std::to_string(report.elapsed.count()) + " ms");
}

// What a run changed in a key file: each key added and each line removed,
// then the counts; `list` names the published list, empty for the merged
// file. Only removals are told without --verbose: they are what an owner
// asked for with --prune, and what they need to see when it was not what
// they expected. Written at once: a first sync can add tens of thousands.
void noteChanges(const KeyChanges& changes, std::string_view list,
                 bool verbose) {
  const std::string in = list.empty() ? "" : " to " + std::string(list);
  const std::string from = list.empty() ? "" : " from " + std::string(list);
  std::vector<std::string> lines;
  if (verbose)
    for (const std::string_view line : changes.added)
      lines.push_back("added" + in + ": " + describeKeyLine(line));
  for (const std::string& line : changes.removed)
    lines.push_back("removed" + from + ": " + describeKeyLine(line));
  if (verbose)
    lines.push_back((list.empty() ? "" : std::string(list) + ": ") +
                    std::to_string(changes.added.size()) + " added, " +
                    std::to_string(changes.removed.size()) + " removed, " +
                    std::to_string(changes.unchanged) + " unchanged");
  printLines(STDERR_FILENO, lines);
}

// Makes `ledger` say for `key`'s file what `changes` recorded.
void record(Ledger& ledger, const std::string& key, const KeyChanges& changes) {
  if (changes.recorded.empty())
    ledger.files.erase(key);
  else
    ledger.files[key] = changes.recorded;
}

struct SyncRequest {
  const Placement* state; // the state file, placed as its owner
  std::string keysPath;
  bool merge = true; // into keysPath; off for --publish alone
  bool prune = false;
  bool verbose = false; // on for a dry run too: its report is verbose's
  bool dryRun = false;  // the same road, stopped before every write
  // With --publish: the account whose list is written, and where.
  std::optional<Account> publisher;
  std::string publishDir;
};

void printSynced(const SyncRequest& sync, std::size_t received,
                 const std::string& path) {
  if (sync.dryRun)
    std::printf("Dry run: would sync %zu SSH keys into %s; nothing was "
                "written\n",
                received, path.c_str());
  else
    std::printf("Synced %zu SSH keys into %s\n", received, path.c_str());
  std::fflush(stdout);
}

// The merge into authorized_keys and, with --prune, the ledger, which a
// sync without it never locks, reads nor writes. Without --prune and
// --verbose the merge is asked for no report, and digests nothing.
// `fetch` makes the run's one request once the ledger, if any, is ready.
template <typename Fetch>
Result<KeyList> mergeKeys(const Deadline& deadline, const SyncRequest& sync,
                          const Fetch& fetch) {
  // With --prune the ledger is locked and read first: a broken one stops
  // the run before anything is asked or changed, and no other pruning run
  // with this state file reads or writes it until this one has saved it.
  // Its lock comes before the lock of authorized_keys, as in every run
  // that takes both.
  UniqueFd ledgerLock;
  Placement ledgerFile;
  Ledger ledger;
  std::string ledgerKey;
  // A dry run makes no lock file, and takes a lock only where one is:
  // what it reads is then what the writers leave between their turns.
  const LockFile lockFile = sync.dryRun ? LockFile::IfThere : LockFile::Make;
  if (sync.prune) {
    TRY_ASSIGN(ledgerLock, lockLedger(*sync.state, deadline, lockFile));
    TRY_ASSIGN(ledgerFile, placeLedger(*sync.state));
    TRY_ASSIGN(ledger, loadLedger(ledgerFile));
    TRY_ASSIGN(ledgerKey, absolutePath(sync.keysPath));
  }

  TRY_ASSIGN(KeyList keys, fetch());

  Prune prune = sync.prune ? Prune::Yes : Prune::No;
  if (sync.prune && keys.empty()) {
    // An empty list is more often a fault on the service's side than an
    // account with no keys left: it must not empty the file.
    note("the service listed no keys: nothing is pruned");
    prune = Prune::No;
  }
  const auto found = ledger.files.find(ledgerKey);
  const std::vector<std::string> recorded =
      found == ledger.files.end() ? std::vector<std::string>{} : found->second;
  // Each try's merge is checked before anything is written for it: a
  // ledger that the next run could not read is refused with authorized_keys
  // as it was, rather than renamed into place with nothing to remember it.
  const auto checkLedger = [&](const KeyChanges& proposed) -> Status {
    if (!sync.prune)
      return {};
    record(ledger, ledgerKey, proposed);
    TRY(ledgerTextToSave(ledgerFile.shown, ledger));
    return {};
  };
  const Tracking tracking{.ledger = sync.prune ? &recorded : nullptr,
                          .prune = prune,
                          .report = sync.prune || sync.verbose};
  const CheckChanges check =
      sync.prune ? CheckChanges(checkLedger) : CheckChanges();
  TRY_ASSIGN(const KeyChanges changes,
             sync.dryRun ? previewAuthorizedKeys(sync.keysPath, keys, deadline,
                                                 tracking, check)
                         : writeAuthorizedKeys(sync.keysPath, keys, deadline,
                                               tracking, {}, check));
  noteChanges(changes, "", sync.verbose);

  // The last check was of the last try, whose changes these are: `ledger`
  // holds them already. One read in an older format is written anew even
  // when they are what it held.
  if (sync.prune && !sync.dryRun &&
      (changes.recorded != recorded || ledger.version != kLedgerVersion))
    TRY(saveLedger(ledgerFile, ledger));
  TRY(ledgerLock.close(lockShown(*sync.state)));
  return keys;
}

// The published list: the keys as they came, nothing else.
Status publish(const Deadline& deadline, const SyncRequest& sync,
               const KeyList& keys) {
  auto published =
      sync.dryRun ? previewPublication(sync.publishDir, *sync.publisher, keys,
                                       deadline)
                  : publishKeys(sync.publishDir, *sync.publisher, keys,
                                deadline, sync.verbose);
  if (!published)
    return fail(Error::wrap("publish: ", std::move(published.error())));
  noteChanges(published->changes, "published list", sync.verbose);
  // Unlike the merge, the list follows the service all the way: a complete
  // answer without keys revokes them all, which the owner must hear of.
  if (keys.empty())
    note("the service listed no keys: the published list " +
         published->path + " is now empty");
  printSynced(sync, keys.size(), published->path);
  return {};
}

// The run's one request, then the merge, the list, or both, in that order:
// a failed merge leaves the list as it was.
Status syncKeys(const Deadline& deadline, const SyncRequest& sync,
                const state& saved, const std::string& base) {
  const auto fetch = [&]() -> Result<KeyList> {
    FetchReport report;
    const bool tracked = sync.prune || sync.verbose;
    auto keys = fetchKeys(deadline, base, saved.UserKey, saved.ServerKey,
                          tracked ? &report : nullptr);
    if (sync.verbose)
      noteRequest(report);
    return keys;
  };

  KeyList keys;
  if (sync.merge) {
    TRY_ASSIGN(keys, mergeKeys(deadline, sync, fetch));
    printSynced(sync, keys.size(), sync.keysPath);
  } else {
    TRY_ASSIGN(keys, fetch());
  }
  if (sync.publisher)
    TRY(publish(deadline, sync, keys));
  return {};
}

} // namespace

Status runSync(const Deadline& deadline, const std::vector<std::string>& args) {
  OptionSet options;
  options.define("api", "");
  options.define("state", defaultStatePath());
  options.define("authorized-keys", defaultAuthorizedKeysPath());
  options.defineFlag("prune", false);
  options.defineFlag("verbose", false);
  options.defineFlag("publish", false);
  options.define("publish-dir", std::string(kDefaultPublishDir));
  options.defineFlag("dry-run", false);
  TRY(options.parse(args));
  const bool publishing = options.flag("publish");
  if (options.given("publish-dir") && !publishing)
    return fail("option -publish-dir needs -publish");
  // --publish alone leaves authorized_keys to its owner: there is then no
  // merged file to prune, and doing nothing silently would mislead.
  const bool merge = !publishing || options.given("authorized-keys");
  if (options.flag("prune") && !merge)
    return fail("option -prune needs -authorized-keys when -publish is given");

  // A state file in an account's territory is that account's word: the
  // whole run becomes that account's before reading it.
  TRY_ASSIGN(const OwnedPlacement state,
             placeAsOwner(options.value("state"), FinalFile::Counts,
                          Acting::ForGood));
  // The list is for the account the run now acts as: known before anything
  // is asked, so that a uid without a name fails without a request.
  std::optional<Account> publisher;
  if (publishing) {
    auto account = publishingAccount(::geteuid());
    if (!account)
      return fail(Error::wrap("publish: ", std::move(account.error())));
    publisher = std::move(*account);
  }

  TRY_ASSIGN(const struct state saved, loadState(state.placed));
  const std::string& override = options.value("api");
  const std::string& base = override.empty() ? saved.APIBaseURL : override;

  const bool dryRun = options.flag("dry-run");
  const SyncRequest sync{.state = &state.placed,
                         .keysPath = options.value("authorized-keys"),
                         .merge = merge,
                         .prune = options.flag("prune"),
                         .verbose = options.flag("verbose") || dryRun,
                         .dryRun = dryRun,
                         .publisher = std::move(publisher),
                         .publishDir = options.value("publish-dir")};
  return syncKeys(deadline, sync, saved, base);
}

} // namespace haldrin
