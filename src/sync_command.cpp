#include "sync_command.h"

#include <cstdio>

#include "api_client.h"
#include "authorized_keys.h"
#include "fingerprint.h"
#include "identity.h"
#include "ledger.h"
#include "options.h"
#include "state_file.h"
#include "text.h"

namespace haldrin {
namespace {

// Lines for standard error, each escaped, written at once.
class Notes {
public:
  void add(std::string_view line) {
    text_ += printable(line, kMaxLine);
    text_ += '\n';
  }
  void flush() {
    if (text_.empty())
      return;
    std::fwrite(text_.data(), 1, text_.size(), stderr);
    std::fflush(stderr);
    text_.clear();
  }

private:
  // A line quotes the service's URL and status text at most, both cut
  // already; this only keeps a surprise from filling the journal.
  static constexpr std::size_t kMaxLine = 4096;
  std::string text_;
};

void noteRequest(Notes& notes, const FetchReport& report) {
  if (!report.url.empty())
    notes.add("request: GET " + report.url);
  if (report.status != 0)
    notes.add("answer: " + report.statusText + ", " +
              std::to_string(report.bytes) + " bytes in " +
              std::to_string(report.elapsed.count()) + " ms");
}

void noteChanges(Notes& notes, const KeyChanges& changes, bool verbose) {
  if (verbose)
    for (const std::string& line : changes.added)
      notes.add("added: " + describeKeyLine(line));
  // Every removal is told, verbose or not: it is what an owner asked for,
  // and what they need to see when it was not what they expected.
  for (const std::string& line : changes.removed)
    notes.add("removed: " + describeKeyLine(line));
  if (verbose)
    notes.add(std::to_string(changes.added.size()) + " added, " +
              std::to_string(changes.removed.size()) + " removed, " +
              std::to_string(changes.unchanged) + " unchanged");
}

// The ledger as it is to be after a run that changed `key`'s file as
// `changes` says.
Ledger updatedLedger(Ledger ledger, const std::string& key,
                     const KeyChanges& changes) {
  if (changes.recorded.empty())
    ledger.files.erase(key);
  else
    ledger.files[key] = changes.recorded;
  return ledger;
}

struct SyncRequest {
  std::string statePath;
  std::string keysPath;
  bool prune = false;
  bool verbose = false;
};

// The sync with --prune or --verbose: the merge that tells what it changed
// and, with --prune, the ledger. Kept beside the plain sync, which runs
// none of it.
Result<std::size_t> syncTracked(const Deadline& deadline,
                                const SyncRequest& sync, const state& saved,
                                const std::string& base) {
  // With --prune the ledger is read first: a broken one stops the run
  // before anything is asked or changed.
  const std::string ledgerPath = ledgerPathFor(sync.statePath);
  Ledger ledger;
  std::string ledgerKey;
  if (sync.prune) {
    TRY_ASSIGN(ledger, loadLedger(ledgerPath));
    TRY_ASSIGN(ledgerKey, absolutePath(sync.keysPath));
  }

  Notes notes;
  FetchReport report;
  auto keys =
      fetchKeys(deadline, base, saved.UserKey, saved.ServerKey, &report);
  if (sync.verbose) {
    noteRequest(notes, report);
    notes.flush();
  }
  if (!keys)
    return fail(std::move(keys.error()));

  Prune prune = sync.prune ? Prune::Yes : Prune::No;
  if (sync.prune && keys->empty()) {
    // An empty list is more often a fault on the service's side than an
    // account with no keys left: it must not empty the file.
    notes.add("the service listed no keys: nothing is pruned");
    notes.flush();
    prune = Prune::No;
  }
  const auto found = ledger.files.find(ledgerKey);
  const LineList recorded = found == ledger.files.end() ? LineList{}
                                                        : found->second;
  TRY_ASSIGN(const KeyChanges changes,
             writeAuthorizedKeysTracked(sync.keysPath, *keys, recorded, prune,
                                        deadline));
  noteChanges(notes, changes, sync.verbose);
  notes.flush();

  if (sync.prune && changes.recorded != recorded)
    TRY(saveLedger(ledgerPath, updatedLedger(std::move(ledger), ledgerKey,
                                             changes)));
  return keys->size();
}

} // namespace

Status runSync(const Deadline& deadline, const std::vector<std::string>& args) {
  OptionSet options;
  options.define("api", "");
  options.define("state", defaultStatePath());
  options.define("authorized-keys", defaultAuthorizedKeysPath());
  options.defineFlag("prune", false);
  options.defineFlag("verbose", false);
  TRY(options.parse(args));
  // A state file in an account's territory is that account's word: the
  // whole run becomes that account's before reading it.
  TRY(actAsOwnerOf(options.value("state")));

  TRY_ASSIGN(state saved, loadState(options.value("state")));
  const std::string& override = options.value("api");
  const std::string& base = override.empty() ? saved.APIBaseURL : override;
  const std::string& keysPath = options.value("authorized-keys");

  std::size_t received = 0;
  if (options.flag("prune") || options.flag("verbose")) {
    const SyncRequest sync{.statePath = options.value("state"),
                           .keysPath = keysPath,
                           .prune = options.flag("prune"),
                           .verbose = options.flag("verbose")};
    TRY_ASSIGN(received, syncTracked(deadline, sync, saved, base));
  } else {
    TRY_ASSIGN(auto keys,
               fetchKeys(deadline, base, saved.UserKey, saved.ServerKey));
    TRY(writeAuthorizedKeys(keysPath, keys, deadline));
    received = keys.size();
  }

  std::printf("Synced %zu SSH keys into %s\n", received, keysPath.c_str());
  std::fflush(stdout);
  return {};
}

} // namespace haldrin
