#include "check_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "api_client.h"
#include "authorized_keys.h"
#include "file_io.h"
#include "fingerprint.h"
#include "ledger.h"
#include "line_list.h"
#include "options.h"
#include "path.h"
#include "placement.h"
#include "published_list.h"
#include "sshd_config.h"
#include "state_file.h"
#include "subprocess.h"
#include "text.h"
#include "url.h"

namespace haldrin {
namespace {

// The most a finding shows after escaping: enough for any path and for the
// error texts of the service's short messages.
constexpr std::size_t kMaxFindingBytes = 4096;

// The most keys to add that are listed one by one; the rest are counted.
constexpr std::size_t kMaxListedKeys = 100;

// How long sshd -T and systemctl may take: both answer in milliseconds.
constexpr auto kToolTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxToolOutput = 4096;

const char* const kUserTimer = "haldrin-client-sync.timer";

// A published list older than this, while it is in use, is a warning: the
// timers sync every 5 minutes (4 more at random), so an hour is a dozen
// runs that did not publish.
constexpr std::time_t kStaleListSeconds = 60 * 60;

enum class Level { Ok, Warn, Fail };

// One finding as both renderings show it: how it weighs, the stable name of
// its kind (lower-case words joined by hyphens, grouped by dots: the manual
// page lists every one), and its text, escaped and bounded once for both.
struct Finding {
  Level level;
  std::string_view code;
  std::string message;
};

class Report {
public:
  // `code` must outlive the report: a string literal.
  void add(Level level, std::string_view code, std::string_view text) {
    findings_.push_back(Finding{.level = level,
                                .code = code,
                                .message = printable(text, kMaxFindingBytes)});
    failed_ = failed_ || level == Level::Fail;
  }
  void append(const Report& other) {
    findings_.insert(findings_.end(), other.findings_.begin(),
                     other.findings_.end());
    failed_ = failed_ || other.failed_;
  }
  bool failed() const { return failed_; }
  const std::vector<Finding>& findings() const { return findings_; }

private:
  std::vector<Finding> findings_;
  bool failed_ = false;
};

// The account a login with the file's keys is for.
struct Subject {
  uid_t uid = 0;
  gid_t gid = 0;    // primary group; 0 when unknown
  std::string name; // empty: no entry in the account database
  std::string home; // empty: unknown
};

std::string describe(const Subject& s) {
  const std::string uid = "uid " + std::to_string(s.uid);
  return s.name.empty() ? uid : s.name + " (" + uid + ")";
}

// The account database's word on `uid`; nothing known when it cannot
// tell, which the findings then say.
Subject lookUp(uid_t uid) {
  const Result<Account> account = accountOf(uid);
  if (!account)
    return Subject{.uid = uid, .gid = 0, .name = {}, .home = {}};
  return Subject{.uid = uid,
                 .gid = account->gid,
                 .name = account->name,
                 .home = account->home};
}

// As root: the account of the path (placePath's judging walk), else the
// owner of the file it reaches (an account's file in root's directories),
// else root. Otherwise the running account.
// A path that several accounts may write, which sync as root refuses, is a
// finding in `r`.
Subject subjectFor(const std::string& keysPath, Report& r) {
  if (::geteuid() != 0)
    return lookUp(::geteuid());
  const Result<Placement> placed =
      placePath(keysPath, FinalFile::Ignored, Judge::FirstOwner);
  if (!placed) {
    if (placed.error().sysErrno() == 0)
      r.add(Level::Fail, "keys.path-refused",
            "authorized_keys " + keysPath +
                ": sync as root refuses it: " + placed.error().text());
    return lookUp(0);
  }
  if (placed->owner)
    return lookUp(placed->owner->uid);
  return lookUp(placed->file ? placed->file->status.st_uid : 0);
}

// The subject's file-system identity while reading its files as root, so
// that what the check reads is what sshd, reading as the account, gets.
Result<std::optional<Account>> identityOf(const Subject& subject) {
  if (::geteuid() != 0 || subject.uid == 0)
    return std::nullopt;
  TRY_ASSIGN(Account account, accountOf(subject.uid));
  return account;
}

// How check may tell whether two of the subject's paths name one file.
enum class Compare {
  Files, // by name, then by the files they reach (stat): for a run with the
         // subject's identity in force, or one that is not root
  Names, // by name alone: root could not take on the subject's identity,
         // and looks at none of its files with root's own
};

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

struct SshdLook {
  Report report;
  std::optional<SshdSettings> settings;
};

// What sshd -T says about the subject's logins: whether keys are used at
// all. Which files it reads is told once the published list is known
// (lookAtKeyFiles).
SshdLook lookAtSshd(const Subject& subject) {
  SshdLook look;
  Report& r = look.report;
  if (::geteuid() != 0) {
    r.add(Level::Warn, "sshd.not-root",
          "sshd: cannot ask it (sshd -T reads the host keys, "
          "which takes root): run check as root to see whether "
          "sshd reads this file");
    return look;
  }
  if (::access(std::string(kSshdPath).c_str(), X_OK) != 0) {
    r.add(Level::Warn, "sshd.not-installed",
          "sshd: cannot ask it: " + std::string(kSshdPath) +
              " is not installed");
    return look;
  }
  if (subject.name.empty() ||
      subject.name.find_first_of(", \t\n") != std::string::npos) {
    r.add(Level::Warn, "sshd.no-account-name",
          "sshd: cannot ask it about " + describe(subject) +
              ", which has no usable account name");
    return look;
  }
  Result<SshdSettings> settings =
      readSshdSettings(std::string(kSshdPath), subject.name, kToolTimeout);
  if (!settings) {
    r.add(Level::Warn, "sshd.not-answered",
          "sshd: cannot ask it: " + settings.error().text());
    return look;
  }
  look.settings = *settings;
  const std::string who = describe(subject);
  if (!settings->pubkeyAuthentication)
    r.add(Level::Fail, "sshd.pubkey-off",
          "sshd: PubkeyAuthentication is off for " + who +
              ": no key file is used at all");
  else
    r.add(Level::Ok, "sshd.pubkey-on",
          "sshd: PubkeyAuthentication is on for " + who);
  return look;
}

// The subject's published list, read as the subject, as sshd reads it.
struct ListLook {
  std::string path;    // empty: the subject can have none
  std::string unnamed; // why it can have none
  // Empty when it was not looked at: the subject's identity could not be
  // taken on, which is a finding of its own.
  std::optional<Result<PublishedListStatus>> status;

  bool exists() const { return status && *status && (*status)->exists; }
  bool directoryExists() const {
    return status && *status && (*status)->directoryExists;
  }
};

ListLook nameList(const Subject& subject, const std::string& publishDir) {
  ListLook list;
  if (subject.name.empty()) {
    list.unnamed = describe(subject) + " has no entry in the account database";
    return list;
  }
  Result<std::string> path = publishedListPath(publishDir, subject.name);
  if (!path)
    list.unnamed = path.error().text();
  else
    list.path = std::move(*path);
  return list;
}

// Whether sshd reads the file at `path` at a login of the subject.
bool sshdReads(const SshdSettings& settings, const Subject& subject,
               const std::string& path, Compare compare) {
  for (const std::string& entry : settings.authorizedKeysFiles) {
    const Result<std::string> file = expandAuthorizedKeysFile(
        entry, subject.name, subject.home, subject.uid);
    if (file && sameFile(*file, path, compare))
      return true;
  }
  return false;
}

// Whether sshd's AuthorizedKeysFile names this file and the published
// list. A file sshd does not read is a failure, unless sshd reads a
// published list instead; a list there that sshd does not read grants
// nothing, which is worth a warning. The paths are the subject's, compared
// as `compare` says.
void lookAtKeyFiles(const SshdSettings& settings, const Subject& subject,
                    const std::string& keysPath, const ListLook& list,
                    Compare compare, Report& r) {
  const std::string who = describe(subject);
  const std::string entries = joined(settings.authorizedKeysFiles);
  const bool readsList = !list.path.empty() &&
                         sshdReads(settings, subject, list.path, compare);
  if (sshdReads(settings, subject, keysPath, compare))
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

std::optional<std::string> findSystemctl() {
  for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (::access(candidate, X_OK) == 0)
      return std::string(candidate);
  return std::nullopt;
}

// Whether anything is at the name `path` (a link that leads nowhere too:
// an enabled unit's link whatever its target), placed with the caller's
// rights.
bool exists(const std::string& path) {
  const Result<Placement> placed =
      placePath(path, FinalFile::Ignored, Judge::Nothing);
  struct stat st {};
  return placed && placed->missing.empty() &&
         ::fstatat(placed->directory.get(), placed->name.c_str(), &st,
                   AT_SYMLINK_NOFOLLOW) == 0;
}

// What systemd's own configuration, root's, says of the timers that run
// sync for the subject: the template timer's instance for the subject (asked
// of systemctl, as root, before the run drops for good to the state file's
// owner) and the link in /etc that enables the user timer for every
// account. Nothing of the subject's is looked at here.
struct TimerLook {
  bool asked = false;           // false: no systemctl, nothing to tell
  std::string enabledInstance;  // the instance's name when it is enabled
  bool forEveryAccount = false; // the user timer's link in /etc
};

const std::string kUserTimerLink =
    std::string("systemd/user/timers.target.wants/") + kUserTimer;

TimerLook askSystemd(const Subject& subject) {
  TimerLook look;
  const std::optional<std::string> systemctl = findSystemctl();
  if (!systemctl)
    return look;
  look.asked = true;
  if (!subject.name.empty()) {
    const std::string unit = "haldrin-client-sync@" + subject.name + ".timer";
    const Result<ProcessOutput> ran = runProcess(
        {*systemctl, "is-enabled", unit},
        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "SYSTEMD_PAGER=",
         "SYSTEMD_COLORS=0"},
        kToolTimeout, kMaxToolOutput);
    if (ran && ran->exitStatus == 0 && trimSpace(ran->out) == "enabled")
      look.enabledInstance = unit;
  }
  look.forEveryAccount = exists(joinPath("/etc", kUserTimerLink));
  return look;
}

// Whether the subject enabled the user timer: the link in its own
// configuration directory (~/.config, or XDG_CONFIG_HOME for a run that is
// not root). Its home is the subject's territory: a root run calls this
// with the subject's identity in force, so that it sees what the subject's
// own systemd would see, and tells nobody whether a file exists where the
// subject cannot look.
bool userTimerLinked(const Subject& subject) {
  std::string config = subject.home.empty()
                           ? std::string()
                           : joinPath(subject.home, ".config");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (::geteuid() != 0 && xdg != nullptr && xdg[0] == '/')
    config = xdg;
  return !config.empty() && exists(joinPath(config, kUserTimerLink));
}

// Whether a timer runs sync for the subject: the template timer of the
// system instance, or the user timer enabled by the account (`linked`,
// userTimerLinked's answer; nullopt when the subject's configuration was
// not looked at) or for every account.
Report lookAtTimers(const Subject& subject, const TimerLook& systemd,
                    std::optional<bool> linked) {
  Report r;
  if (!systemd.asked)
    return r;
  if (!systemd.enabledInstance.empty()) {
    r.add(Level::Ok, "scheduling.instance-enabled",
          "scheduling: " + systemd.enabledInstance + " is enabled");
    return r;
  }
  const std::string who = describe(subject);
  if (systemd.forEveryAccount || linked.value_or(false)) {
    r.add(Level::Ok, "scheduling.user-timer-enabled",
          "scheduling: the user timer " + std::string(kUserTimer) + " of " +
              who + " is enabled");
    return r;
  }
  const std::string instance =
      "haldrin-client-sync@" +
      (subject.name.empty() ? std::string("ACCOUNT") : subject.name) +
      ".timer";
  if (!linked)
    r.add(Level::Warn, "scheduling.not-looked-for",
          "scheduling: " + instance + " is not enabled; the user timer " +
              kUserTimer + " of " + who +
              " was not looked for: check could not act as " + who);
  else
    r.add(Level::Warn, "scheduling.not-enabled",
          "scheduling: neither " + instance + " nor the user timer " +
              kUserTimer + " of " + who +
              " is enabled: nothing runs sync by itself");
  return r;
}

// The state file: there, readable, valid, private to its owner.
// A missing file is the usual first error of a server never registered,
// so that line says what to run; the path is named only when it is not the
// default, which register would use by itself.
std::optional<state> lookAtState(const std::string& path,
                                 const OwnedPlacement& file, Report& r) {
  Result<state> saved = file.unresolved
                            ? Result<state>(std::unexpected(*file.unresolved))
                            : loadState(file.placed);
  if (!saved) {
    std::string line = "state file " + path + ": " + saved.error().text();
    const bool missing = saved.error().sysErrno() == ENOENT;
    if (missing) {
      line += ": this server is not registered; run: haldrin-client register "
              "USER-KEY";
      if (path != defaultStatePath())
        line += " --state " + path;
    }
    r.add(Level::Fail, missing ? "state.not-registered" : "state.unreadable",
          line);
    return std::nullopt;
  }
  r.add(Level::Ok, "state.readable",
        "state file " + path + ": readable and valid");
  if (file.placed.file) {
    const struct stat& st = file.placed.file->status;
    if ((st.st_mode & 07777) != 0600)
      r.add(Level::Warn, "state.not-private",
            "state file " + path + ": mode " + modeText(st.st_mode) +
                ", not 0600: it holds the server key");
    if (st.st_uid != ::geteuid())
      r.add(Level::Warn, "state.other-owner",
            "state file " + path + ": owned by uid " +
                std::to_string(st.st_uid) +
                ", not by the account running this (uid " +
                std::to_string(::geteuid()) + ")");
  }
  return saved.value();
}

// The prune ledger, when there is one: its mode and owner, and whether
// `sync --prune` takes it as it stands (read as that run reads it, without
// its lock: check locks nothing).
std::optional<Ledger> lookAtLedger(const OwnedPlacement& stateFile,
                                   Report& r) {
  if (stateFile.unresolved)
    return std::nullopt;
  const Result<Placement> placed = placeLedger(stateFile.placed);
  if (!placed) {
    if (placed.error().sysErrno() != ENOENT)
      r.add(Level::Fail, "ledger.unreachable",
            "ledger " + placed.error().text());
    return std::nullopt;
  }
  if (!placed->file)
    return std::nullopt;
  const std::string& path = placed->shown;
  const struct stat& st = placed->file->status;
  const std::string shown = "ledger " + path + ": mode " +
                            modeText(st.st_mode) + ", owner uid " +
                            std::to_string(st.st_uid);
  Result<Ledger> ledger = loadLedger(*placed);
  if (!ledger) {
    r.add(Level::Fail, "ledger.refused",
          shown + ": sync --prune refuses it: " + ledger.error().text());
    return std::nullopt;
  }
  r.add(Level::Ok, "ledger.readable", shown + ", readable and valid");
  return std::move(*ledger);
}

// How many lines of the file that held `text` at `keysPath` the ledger
// says a sync added: the lines a merge takes for the ledger's, found by
// the merge itself.
std::size_t ledgerLinesIn(const Ledger& ledger, const std::string& keysPath,
                          std::string text) {
  const auto found = ledger.files.find(keysPath);
  if (found == ledger.files.end())
    return 0;
  return mergeLinesInto(std::move(text), KeyList{},
                        Tracking{.ledger = &found->second})
      .changes.recorded.size();
}

// The keys call, as sync makes it.
std::optional<KeyList>
lookAtService(const Deadline& deadline, const state& saved,
              const std::string& override, Report& r) {
  const std::string& base = override.empty() ? saved.APIBaseURL : override;
  KeysFetch fetched =
      fetchKeysWithStatus(deadline, base, saved.UserKey, saved.ServerKey);
  if (fetched.keys) {
    r.add(Level::Ok, "service.answered",
          "service " + shownURL(base) + ": " +
              std::to_string(fetched.keys->size()) + " keys");
    return std::move(*fetched.keys);
  }
  const std::string& why = fetched.keys.error().text();
  if (fetched.status == 403)
    r.add(Level::Fail, "service.not-authorized",
          "service " + shownURL(base) +
              ": the server is not authorized yet: authorize it in the key "
              "service's management portal (" + why + ")");
  else
    r.add(Level::Fail, "service.failed", "service: " + why);
  return std::nullopt;
}

// The keys the next sync appends to the file whose text was `read`, in
// its order, and how many are there: sync's own merge, without pruning.
void lookAtChanges(const KeyList& keys,
                   Result<std::optional<FileText>> read,
                   const std::string& keysPath, Report& r) {
  if (!read) {
    r.add(Level::Fail, "next-sync.cannot-read",
          "next sync: cannot read " + keysPath + ": " + read.error().text());
    return;
  }
  const KeyChanges changes =
      mergeLinesInto(*read ? std::move((*read)->text) : std::string(), keys,
                     Tracking{.report = true})
          .changes;
  const std::size_t added = changes.added.size();
  const std::size_t already = changes.unchanged;
  for (std::size_t i = 0; i < added && i < kMaxListedKeys; ++i) {
    const std::string_view key = changes.added[i];
    if (parsePublicKeyLine(key))
      r.add(Level::Ok, "next-sync.adds-key", "+ " + describeKeyLine(key));
    else
      r.add(Level::Warn, "next-sync.adds-unusable-line",
            "+ " + describeKeyLine(key) + " (no public key sshd can use)");
  }
  if (added > kMaxListedKeys)
    r.add(Level::Ok, "next-sync.adds-more",
          "+ " + std::to_string(added - kMaxListedKeys) + " more keys");
  r.add(Level::Ok, "next-sync.summary",
        "next sync: " +
            (added == 0 ? std::string("nothing to add")
                        : "adds " + std::to_string(added) + " keys") +
            ", " + std::to_string(already) + " already in " + keysPath);
}

// The file as sshd meets it at a login of the subject, placed with the
// subject's rights (`placed`); returns what the next sync would read of it.
// `listExists`: whether the subject's published list exists.
Result<std::optional<FileText>>
lookAtFile(const std::string& keysPath, const Result<Placement>& placed,
           const Subject& subject, const std::optional<SshdSettings>& sshd,
           bool listExists, Report& r) {
  const std::string who = describe(subject);
  if (!placed) {
    r.add(Level::Fail, "keys.unreachable", placed.error().text());
    return fail(placed.error());
  }
  if (!placed->file) {
    // sync --publish alone never writes it: with a list there, a missing
    // file is the layout working as meant.
    if (listExists)
      r.add(Level::Ok, "keys.missing-list-in-use",
            "authorized_keys " + keysPath +
                ": does not exist (the published list holds the service's "
                "keys)");
    else
      r.add(Level::Warn, "keys.missing",
            "authorized_keys " + keysPath +
                ": does not exist yet (sync creates it when "
                "there are keys)");
    return std::nullopt;
  }
  const struct stat& st = placed->file->status;
  if (!S_ISREG(st.st_mode)) {
    r.add(Level::Fail, "keys.not-regular",
          "authorized_keys " + keysPath + ": not a regular file");
    return fail(keysPath + ": not a regular file");
  }
  r.add(Level::Ok, "keys.present",
        "authorized_keys " + keysPath + ": mode " + modeText(st.st_mode) +
            ", owner uid " + std::to_string(st.st_uid) + ", group gid " +
            std::to_string(st.st_gid));
  Result<UniqueFd> fd = openPlaced(*placed);
  if (!fd) {
    const int err = fd.error().sysErrno();
    r.add(Level::Fail, "keys.unreadable",
          "authorized_keys " + keysPath + ": " + who + " cannot read it: " +
              (err != 0 ? std::string(std::strerror(err)) : fd.error().text()));
  }
  else
    r.add(Level::Ok, "keys.readable",
          "authorized_keys " + keysPath + ": " + who + " can read it");

  if (sshd && !sshd->strictModes) {
    r.add(Level::Ok, "sshd.strict-modes-off",
          "StrictModes: off in sshd: modes are not checked");
  } else {
    const std::string problem =
        sshdProblem(*placed, subject.uid, subject.home);
    if (problem.empty())
      r.add(Level::Ok, "keys.strict-modes-accepted",
            "StrictModes: sshd accepts " + keysPath +
                " and its directories for " + who);
    else
      r.add(Level::Fail, "keys.strict-modes-refused",
            "StrictModes: sshd refuses " + keysPath + " for " + who + ": " +
                problem);
  }
  if (!fd)
    return fail(std::move(fd.error()));
  TRY_ASSIGN(FileText text, readOpenFile(*fd, keysPath));
  return text;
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

// The published list as sshd meets it: whether there is one, how fresh and
// how long it is, whether sshd's StrictModes accepts it, and whether the
// merged file still holds keys that only a pruning sync would take away.
// `merged`: how many of the merged file's lines the ledger says a sync
// added.
void lookAtList(const ListLook& list, const Subject& subject,
                const std::optional<SshdSettings>& sshd,
                const std::string& keysPath, std::size_t merged, Report& r) {
  const std::string who = describe(subject);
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

// The findings for a person: a line each, the level's word padded to five
// columns, then the message.
void printLines(const Report& report) {
  static constexpr std::string_view words[] = {"ok   ", "warn ", "FAIL "};
  for (const Finding& finding : report.findings())
    std::printf("%s%s\n",
                std::string(words[static_cast<int>(finding.level)]).c_str(),
                finding.message.c_str());
  std::fflush(stdout);
}

// The same findings for a program: one JSON document on one line, with
// what they are about. A path or name in it is escaped as a message is, so
// that a program that shows the document's strings shows nothing a
// terminal would act on, and the document is always valid UTF-8.
void printDocument(const Report& report, const Subject& subject,
                   const std::string& statePath, const std::string& keysPath,
                   const ListLook& list) {
  using nlohmann::ordered_json;
  const auto shown = [](const std::string& text) {
    return printable(text, kMaxFindingBytes);
  };
  static constexpr std::string_view words[] = {"ok", "warn", "fail"};
  ordered_json account = ordered_json::object();
  account["name"] = subject.name.empty() ? ordered_json(nullptr)
                                         : ordered_json(shown(subject.name));
  account["uid"] = subject.uid;
  ordered_json about = ordered_json::object();
  about["account"] = std::move(account);
  about["state_file"] = shown(statePath);
  about["authorized_keys"] = shown(keysPath);
  about["published_list"] = list.path.empty() ? ordered_json(nullptr)
                                              : ordered_json(shown(list.path));
  ordered_json findings = ordered_json::array();
  for (const Finding& finding : report.findings()) {
    ordered_json entry = ordered_json::object();
    entry["level"] = words[static_cast<int>(finding.level)];
    entry["code"] = finding.code;
    entry["message"] = finding.message;
    findings.push_back(std::move(entry));
  }
  ordered_json document = ordered_json::object();
  document["subject"] = std::move(about);
  document["findings"] = std::move(findings);
  const std::string text = document.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

} // namespace

Result<bool> runCheck(const Deadline& deadline,
                      const std::vector<std::string>& args) {
  OptionSet options;
  options.define("api", "");
  options.define("state", defaultStatePath());
  options.define("authorized-keys", defaultAuthorizedKeysPath());
  options.define("publish-dir", std::string(kDefaultPublishDir));
  options.defineFlag("json", false);
  TRY(options.parse(args));
  const std::string& statePath = options.value("state");
  const std::string& givenKeysPath = options.value("authorized-keys");
  const Result<std::string> absoluteKeys = absolutePath(givenKeysPath);
  const std::string keysPath = absoluteKeys ? *absoluteKeys : givenKeysPath;
  // Absolute, as sshd's expanded entries are, so that they can be compared.
  const std::string& givenPublishDir = options.value("publish-dir");
  const Result<std::string> absolutePublishDir = absolutePath(givenPublishDir);
  const std::string publishDir =
      absolutePublishDir ? *absolutePublishDir : givenPublishDir;

  // sshd -T takes root, and a run that becomes the state file's owner
  // below cannot get root back: sshd and systemd are asked first, and both
  // run as root (a child would not keep the identity of the scope below).
  Report fileReport;
  const Subject subject = subjectFor(keysPath, fileReport);
  SshdLook sshd = lookAtSshd(subject);
  const TimerLook systemd = askSystemd(subject);
  ListLook list = nameList(subject, publishDir);

  // Everything of the subject's next, with the subject's identity, as sshd
  // reads the key file at a login: the key file, the published list, the
  // files sshd's AuthorizedKeysFile names, the user timer's link in its
  // home. Root looks at none of them with its own rights, which would tell
  // whoever runs check what lies where the subject cannot look. The state
  // file's owner, whom the run becomes for good below, may be another
  // account, and could then not look at them.
  std::optional<Result<std::optional<FileText>>> read;
  std::optional<bool> userTimer;
  {
    Result<std::optional<Account>> account = identityOf(subject);
    Result<ScopedFsIdentity> identity =
        account ? ScopedFsIdentity::assume(*account)
                : Result<ScopedFsIdentity>(std::unexpected(account.error()));
    if (!identity) {
      fileReport.add(Level::Fail, "account.cannot-act-as",
                     "cannot act as " + describe(subject) + ": " +
                         identity.error().text());
    } else {
      const Result<Placement> keysFile =
          placePath(keysPath, FinalFile::Ignored, Judge::Nothing);
      if (!list.path.empty())
        list.status = publishedListStatus(publishDir,
                                          Account{.uid = subject.uid,
                                                  .gid = subject.gid,
                                                  .groups = {},
                                                  .name = subject.name,
                                                  .home = subject.home});
      read = lookAtFile(keysPath, keysFile, subject, sshd.settings,
                        list.exists(), fileReport);
      userTimer = userTimerLinked(subject);
    }
    if (sshd.settings)
      lookAtKeyFiles(*sshd.settings, subject, keysPath, list,
                     identity ? Compare::Files : Compare::Names, sshd.report);
  }
  const Report timers = lookAtTimers(subject, systemd, userTimer);

  Report report;
  std::optional<KeyList> keys;
  std::optional<Ledger> ledger;
  // Whatever sync would read and send on the state file's word, check
  // does as the same account.
  Result<OwnedPlacement> stateFile =
      placeAsOwner(statePath, FinalFile::Counts, Acting::ForGood,
                   Unresolved::LeftToItsUse);
  if (!stateFile) {
    report.add(Level::Fail, "state.cannot-act-as-owner",
               "state file " + statePath +
                   ": cannot act as its owner: " + stateFile.error().text());
  } else {
    const std::optional<state> saved =
        lookAtState(statePath, *stateFile, report);
    ledger = lookAtLedger(*stateFile, report);
    if (saved)
      keys = lookAtService(deadline, *saved, options.value("api"), report);
  }
  // Only a list in use makes the merged file's keys from earlier syncs
  // worth counting.
  std::size_t merged = 0;
  if (list.exists() && ledger && read && *read && **read)
    merged = ledgerLinesIn(*ledger, keysPath, (**read)->text);
  if (keys && read)
    lookAtChanges(*keys, std::move(*read), keysPath, report);
  Report listReport;
  lookAtList(list, subject, sshd.settings, keysPath, merged, listReport);
  report.append(fileReport);
  report.append(sshd.report);
  report.append(listReport);
  report.append(timers);
  if (options.flag("json"))
    printDocument(report, subject, statePath, keysPath, list);
  else
    printLines(report);
  return !report.failed();
}

} // namespace haldrin
