#include "list_findings.h"

#include <ctime>
#include <sys/stat.h>
#include <vector>

#include "path.h"
#include "placement.h"

namespace haldrin {
namespace {

// A published list older than this, while it is in use, is a warning: the
// timers sync every 5 minutes (4 more at random), so an hour is a dozen
// runs that did not publish.
constexpr std::time_t kStaleListSeconds = 60 * 60;

// The status of the file `path` leads to, placed with the caller's rights;
// nullopt when there is none.
std::optional<struct stat> placedStatus(const std::string& path) {
  const Result<Placement> placed =
      placePath(path, FinalFile::Ignored, Judge::Nothing);
  if (!placed || !placed->file)
    return std::nullopt;
  return placed->file->status;
}

bool sameFile(const std::string& a, const std::string& b, Compare compare) {
  if (cleanPath(a) == cleanPath(b))
    return true;
  if (compare == Compare::Names)
    return false;
  const std::optional<struct stat> sa = placedStatus(a);
  const std::optional<struct stat> sb = placedStatus(b);
  return sa && sb && sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

std::string joined(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries)
    text += (text.empty() ? "" : " ") + entry;
  return text.empty() ? "none" : text;
}

// Whether sshd reads the file at `path` at a login of the account.
bool sshdReads(const SshdSettings& settings, const Account& account,
               const std::string& path, Compare compare) {
  for (const std::string& entry : settings.authorizedKeysFiles) {
    const Result<std::string> file = expandAuthorizedKeysFile(
        entry, account.name, account.home, account.uid);
    if (file && sameFile(*file, path, compare))
      return true;
  }
  return false;
}

// How long ago a file was changed, in the unit a reader takes in at once.
std::string ageText(std::time_t seconds) {
  if (seconds < 0)
    return std::to_string(-seconds) + " s in the future";
  if (seconds < 2 * 60)
    return std::to_string(seconds) + " s ago";
  if (seconds < 2 * 60 * 60)
    return std::to_string(seconds / 60) + " min ago";
  if (seconds < 2 * 24 * 60 * 60)
    return std::to_string(seconds / (60 * 60)) + " h ago";
  return std::to_string(seconds / (24 * 60 * 60)) + " days ago";
}

} // namespace

ListLook nameList(const Account& account, const std::string& publishDir) {
  ListLook list;
  if (account.name.empty()) {
    list.unnamed =
        describeAccount(account) + " has no entry in the account database";
    return list;
  }
  Result<std::string> path = publishedListPath(publishDir, account.name);
  if (!path)
    list.unnamed = path.error().text();
  else
    list.path = std::move(*path);
  return list;
}

void lookAtKeyFiles(const SshdSettings& settings, const Account& account,
                    const std::string& keysPath, const ListLook& list,
                    Compare compare, Report& r) {
  const std::string who = describeAccount(account);
  const std::string entries = joined(settings.authorizedKeysFiles);
  const bool readsList = !list.path.empty() &&
                         sshdReads(settings, account, list.path, compare);
  if (sshdReads(settings, account, keysPath, compare))
    r.add(Level::Ok, "sshd.reading-file",
          "sshd: AuthorizedKeysFile of " + who + " (" + entries +
              ") includes " + keysPath);
  else if (readsList && list.exists())
    r.add(Level::Ok, "sshd.reading-list-instead",
          "sshd: AuthorizedKeysFile of " + who + " is " + entries +
              ", which does not include " + keysPath +
              ": sshd reads the published list instead");
  else
    r.add(Level::Fail, "sshd.not-reading-file",
          "sshd: AuthorizedKeysFile of " + who + " is " + entries +
              ", which does not include " + keysPath +
              ": sshd does not read this file");
  if (readsList)
    r.add(Level::Ok, "sshd.reading-list",
          "sshd: AuthorizedKeysFile of " + who +
              " includes the published list " + list.path);
  else if (list.exists() || list.directoryExists())
    r.add(Level::Warn, "sshd.not-reading-list",
          "sshd: AuthorizedKeysFile of " + who + " is " + entries +
              ", which does not include the published list " + list.path +
              ": sshd does not read it, so its keys let no one in; add it "
              "to AuthorizedKeysFile");
}

void lookAtList(const ListLook& list, const Account& account,
                const std::optional<SshdSettings>& sshd,
                const std::string& keysPath, std::size_t merged, Report& r) {
  const std::string who = describeAccount(account);
  if (list.path.empty()) {
    r.add(Level::Ok, "list.not-in-use",
          "published list: not in use (" + list.unnamed + ")");
    return;
  }
  if (!list.status)
    return;
  if (!*list.status) {
    r.add(Level::Fail, "list.unreadable",
          "published list " + list.path + ": " + list.status->error().text());
    return;
  }
  const PublishedListStatus& status = **list.status;
  const std::string dir = parentDirectory(list.path);
  if (!status.exists && !status.directoryExists) {
    r.add(Level::Ok, "list.not-in-use",
          "published list: not in use (" + list.path + " does not exist)");
    return;
  }
  const bool strict = !sshd || sshd->strictModes;
  if (!status.exists) {
    r.add(Level::Warn, "list.missing",
          "published list " + list.path +
              ": does not exist yet (sync --publish writes it)");
    if (strict && !status.sshdProblem.empty())
      r.add(Level::Warn, "list.directory-refused",
            "StrictModes: sshd would refuse a list in " + dir + " for " + who +
                ", and sync --publish does not write it there: " +
                status.sshdProblem);
    return;
  }

  const std::time_t age = std::time(nullptr) - status.modified.tv_sec;
  const std::string shown = "published list " + list.path + ": " +
                            std::to_string(status.keys) + " keys, updated " +
                            ageText(age);
  if (age > kStaleListSeconds)
    r.add(Level::Warn, "list.stale",
          shown + ": is a timer running sync --publish for " + who + "?");
  else
    r.add(Level::Ok, "list.updated", shown);

  if (strict) {
    if (status.sshdProblem.empty())
      r.add(Level::Ok, "list.strict-modes-accepted",
            "StrictModes: sshd accepts " + list.path +
                " and its directories for " + who);
    else
      r.add(Level::Fail, "list.strict-modes-refused",
            "StrictModes: sshd refuses " + list.path + " for " + who + ": " +
                status.sshdProblem);
  }

  if (merged > 0)
    r.add(Level::Warn, "keys.merged-not-revoked",
          "authorized_keys " + keysPath + ": still holds " +
              std::to_string(merged) +
              " keys that earlier syncs merged into it (the ledger says so), "
              "which the published list does not revoke: remove them from "
              "the file, or keep pruning it with sync --publish --prune "
              "--authorized-keys " + keysPath);
}

} // namespace haldrin
