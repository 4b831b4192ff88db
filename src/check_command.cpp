#include "check_command.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "api_client.h"
#include "authorized_keys.h"
#include "file_io.h"
#include "fingerprint.h"
#include "ledger.h"
#include "line_list.h"
#include "list_findings.h"
#include "options.h"
#include "path.h"
#include "placement.h"
#include "report.h"
#include "state_file.h"
#include "subprocess.h"
#include "text.h"
#include "url.h"

namespace haldrin {
namespace {

// The most keys to add that are listed one by one; the rest are counted.
constexpr std::size_t kMaxListedKeys = 100;

// How long sshd -T and systemctl may take: both answer in milliseconds.
constexpr auto kToolTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxToolOutput = 4096;

const char* const kUserTimer = "haldrin-client-sync.timer";

// The account a login with the file's keys is for, looked up once.
struct Subject {
  // Only its uid when the account database could not tell.
  Account account;
  // The file-system identity that the subject's files are looked at with,
  // so that what check reads is what sshd, reading as the account, gets:
  // nullopt for a run that is not root and for root's own files; an error
  // when the lookup failed.
  Result<std::optional<Account>> identity;
};

// The account database's word on `uid`, asked once.
Subject lookUp(uid_t uid) {
  // Root looks at an account's files as that account, and at its own as
  // itself; any other run is the account it looks for.
  const bool takeOn = ::geteuid() == 0 && uid != 0;
  Result<Account> found = accountOf(uid);
  if (!found) {
    Subject unknown{.account = Account{.uid = uid,
                                       .gid = 0,
                                       .groups = {},
                                       .name = {},
                                       .home = {}},
                    .identity = std::nullopt};
    if (takeOn)
      unknown.identity = std::unexpected(std::move(found.error()));
    return unknown;
  }
  return Subject{.account = *found,
                 .identity = takeOn ? std::optional(*found) : std::nullopt};
}

// Takes on the subject's identity; nothing for a run that is not root and
// for root's own files.
Result<ScopedFsIdentity> actAs(const Subject& subject) {
  if (!subject.identity)
    return fail(subject.identity.error());
  return ScopedFsIdentity::assume(*subject.identity);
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

struct SshdLook {
  Report report;
  std::optional<SshdSettings> settings;
};

// What sshd -T says about the subject's logins: whether keys are used at
// all. Which files it reads is told once the published list is known
// (lookAtKeyFiles).
SshdLook lookAtSshd(const Account& account) {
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
  if (account.name.empty() ||
      account.name.find_first_of(", \t\n") != std::string::npos) {
    r.add(Level::Warn, "sshd.no-account-name",
          "sshd: cannot ask it about " + describeAccount(account) +
              ", which has no usable account name");
    return look;
  }
  Result<SshdSettings> settings =
      readSshdSettings(std::string(kSshdPath), account.name, kToolTimeout);
  if (!settings) {
    r.add(Level::Warn, "sshd.not-answered",
          "sshd: cannot ask it: " + settings.error().text());
    return look;
  }
  look.settings = *settings;
  const std::string who = describeAccount(account);
  if (!settings->pubkeyAuthentication)
    r.add(Level::Fail, "sshd.pubkey-off",
          "sshd: PubkeyAuthentication is off for " + who +
              ": no key file is used at all");
  else
    r.add(Level::Ok, "sshd.pubkey-on",
          "sshd: PubkeyAuthentication is on for " + who);
  return look;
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

TimerLook askSystemd(const Account& account) {
  TimerLook look;
  const std::optional<std::string> systemctl = findSystemctl();
  if (!systemctl)
    return look;
  look.asked = true;
  if (!account.name.empty()) {
    const std::string unit = "haldrin-client-sync@" + account.name + ".timer";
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
bool userTimerLinked(const Account& account) {
  std::string config = account.home.empty()
                           ? std::string()
                           : joinPath(account.home, ".config");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (::geteuid() != 0 && xdg != nullptr && xdg[0] == '/')
    config = xdg;
  return !config.empty() && exists(joinPath(config, kUserTimerLink));
}

// Whether a timer runs sync for the subject: the template timer of the
// system instance, or the user timer enabled by the account (`linked`,
// userTimerLinked's answer; nullopt when the subject's configuration was
// not looked at) or for every account.
Report lookAtTimers(const Account& account, const TimerLook& systemd,
                    std::optional<bool> linked) {
  Report r;
  if (!systemd.asked)
    return r;
  if (!systemd.enabledInstance.empty()) {
    r.add(Level::Ok, "scheduling.instance-enabled",
          "scheduling: " + systemd.enabledInstance + " is enabled");
    return r;
  }
  const std::string who = describeAccount(account);
  if (systemd.forEveryAccount || linked.value_or(false)) {
    r.add(Level::Ok, "scheduling.user-timer-enabled",
          "scheduling: the user timer " + std::string(kUserTimer) + " of " +
              who + " is enabled");
    return r;
  }
  const std::string instance =
      "haldrin-client-sync@" +
      (account.name.empty() ? std::string("ACCOUNT") : account.name) +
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
           const Account& account, const std::optional<SshdSettings>& sshd,
           bool listExists, Report& r) {
  const std::string who = describeAccount(account);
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
        sshdProblem(*placed, account.uid, account.home);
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
  const Account& account = subject.account;
  SshdLook sshd = lookAtSshd(account);
  const TimerLook systemd = askSystemd(account);
  ListLook list = nameList(account, publishDir);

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
    Result<ScopedFsIdentity> identity = actAs(subject);
    if (!identity) {
      fileReport.add(Level::Fail, "account.cannot-act-as",
                     "cannot act as " + describeAccount(account) + ": " +
                         identity.error().text());
    } else {
      const Result<Placement> keysFile =
          placePath(keysPath, FinalFile::Ignored, Judge::Nothing);
      if (!list.path.empty())
        list.status = publishedListStatus(publishDir, account);
      read = lookAtFile(keysPath, keysFile, account, sshd.settings,
                        list.exists(), fileReport);
      userTimer = userTimerLinked(account);
    }
    if (sshd.settings)
      lookAtKeyFiles(*sshd.settings, account, keysPath, list,
                     identity ? Compare::Files : Compare::Names, sshd.report);
  }
  const Report timers = lookAtTimers(account, systemd, userTimer);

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
  lookAtList(list, account, sshd.settings, keysPath, merged, listReport);
  report.append(fileReport);
  report.append(sshd.report);
  report.append(listReport);
  report.append(timers);
  if (options.flag("json"))
    printFindingsDocument(report,
                          ReportSubject{.account = account,
                                        .statePath = statePath,
                                        .keysPath = keysPath,
                                        .listPath = list.path});
  else
    printFindings(report);
  return !report.failed();
}

} // namespace haldrin
