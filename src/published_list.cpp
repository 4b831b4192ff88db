#include "published_list.h"

#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <vector>
#include <utility>

#include "file_io.h"
#include "path.h"
#include "placement.h"
#include "text.h"

namespace haldrin {
namespace {

constexpr std::string_view kListName = "authorized_keys";

std::string missingDirectory(const std::string& accountDir,
                             const std::string& account) {
  return accountDir + " does not exist: the system unit haldrin-client-sync@" +
         account + " creates it, or run: install -d -o " + account +
         " -m 0700 " + accountDir;
}

} // namespace

Status checkAccountName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos)
    return fail("account name " + std::string(name) +
                " cannot name a directory");
  return {};
}

Result<std::string> publishedListPath(std::string_view dir,
                                      std::string_view account) {
  TRY(checkAccountName(account));
  return joinPath(dir, account, kListName);
}

Result<Account> publishingAccount(uid_t uid) {
  TRY_ASSIGN(Account account, accountOf(uid));
  if (account.name.empty())
    return fail("uid " + std::to_string(uid) +
                " has no entry in the account database");
  TRY(checkAccountName(account.name));
  return account;
}

namespace {

// The one road of publishKeys and previewPublication, which stops before
// its first write with LockFile::IfThere (a run that only tells).
Result<Publication> publication(std::string_view dir, const Account& account,
                                const KeyList& keys, const Deadline& deadline,
                                bool report, KeyFileLimits limits,
                                LockFile lockFile) {
  Publication published;
  TRY_ASSIGN(published.path, publishedListPath(dir, account.name));
  const std::string accountDir = parentDirectory(published.path);

  TRY_ASSIGN(Placement placed,
             placePath(published.path, FinalFile::Ignored, Judge::Nothing));
  // The account's directory is made once, by the system unit or by hand,
  // owned by the account: a directory made here would be made with
  // whatever rights this run has, where sshd's rule may not hold.
  if (!placed.missing.empty())
    return fail(missingDirectory(accountDir, account.name));

  // sshd reads the list as the account and refuses it, keys and all, when
  // anyone else could have changed its directories: writing it there would
  // only look like success. Judged on the directories the walk passed, to
  // the one it holds and works in.
  const std::string problem =
      sshdDirectoriesProblem(placed, account.uid, account.home);
  if (!problem.empty())
    return fail("sshd would refuse " + published.path + ": " + problem);

  // The text depends on the keys alone: one too large for the next run to
  // read is refused before anything is made or locked.
  const std::string text = mergeLinesInto(std::string{}, keys).text;
  TRY(fitsReadBack(published.path, "the list", text.size(), limits,
                   "remove keys at the key service"));

  // Runs take turns on a lock file of the account's own, never on the
  // directory or the list, which another account may be able to open and
  // hold locked.
  TRY_ASSIGN(UniqueFd lock, lockPlaced(placed, deadline, lockFile));
  if (report) {
    TRY(placeFinalAgain(placed));
    TRY_ASSIGN(std::optional<FileText> old, readPlaced(placed));
    published.changes =
        changesBetween(old ? std::string_view(old->text) : "", keys);
  }
  if (lockFile == LockFile::IfThere)
    return published;

  TRY_ASSIGN(PreparedReplacement prepared,
             prepareReplacement(
                 placed, Replacement{.prefix = ".authorized_keys.",
                                     .content = text,
                                     .mode = 0600,
                                     .owner = FileOwner{account.uid,
                                                        account.gid}}));
  TRY(prepared.commit());
  TRY(lock.close(lockShown(placed)));
  TRY(closePlaced(placed));
  return published;
}

} // namespace

Result<Publication> publishKeys(std::string_view dir, const Account& account,
                                const KeyList& keys, const Deadline& deadline,
                                bool report, KeyFileLimits limits) {
  return publication(dir, account, keys, deadline, report, limits,
                     LockFile::Make);
}

Result<Publication> previewPublication(std::string_view dir,
                                       const Account& account,
                                       const KeyList& keys,
                                       const Deadline& deadline,
                                       KeyFileLimits limits) {
  return publication(dir, account, keys, deadline, true, limits,
                     LockFile::IfThere);
}

Result<PublishedListStatus> publishedListStatus(std::string_view dir,
                                                const Account& account) {
  PublishedListStatus status;
  TRY_ASSIGN(status.path, publishedListPath(dir, account.name));
  TRY_ASSIGN(const Placement placed,
             placePath(status.path, FinalFile::Ignored, Judge::Nothing));
  status.directoryExists = placed.missing.empty();
  TRY_ASSIGN(const std::optional<FileText> list, readPlaced(placed));
  if (list) {
    status.exists = true;
    status.modified = list->status.st_mtim;
    for (const std::string_view line : TextLines(list->text))
      if (!trimSpace(line).empty())
        ++status.keys;
  }
  status.sshdProblem = sshdProblem(placed, account.uid, account.home);
  return status;
}

} // namespace haldrin
