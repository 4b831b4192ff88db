#include "check_command.h"

#include <cerrno>
#include <cstdio>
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
#include "identity.h"
#include "ledger.h"
#include "line_list.h"
#include "options.h"
#include "path.h"
#include "sshd_config.h"
#include "state_file.h"
#include "strict_modes.h"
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

enum class Level { Ok, Warn, Fail };

class Report {
public:
  void add(Level level, std::string_view text) {
    static constexpr std::string_view words[] = {"ok   ", "warn ", "FAIL "};
    lines_.push_back(std::string(words[static_cast<int>(level)]) +
                     printable(text, kMaxFindingBytes));
    failed_ = failed_ || level == Level::Fail;
  }
  void append(const Report& other) {
    lines_.insert(lines_.end(), other.lines_.begin(), other.lines_.end());
    failed_ = failed_ || other.failed_;
  }
  bool failed() const { return failed_; }
  void print() const {
    for (const std::string& line : lines_)
      std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

private:
  std::vector<std::string> lines_;
  bool failed_ = false;
};

// The account a login with the file's keys is for.
struct Subject {
  uid_t uid = 0;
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
    return Subject{.uid = uid, .name = {}, .home = {}};
  return Subject{.uid = uid, .name = account->name, .home = account->home};
}

// As root: the owner of the path (owningAccount's walk), else the owner of
// the file itself (an account's file in root's directories), else root.
// Otherwise the running account.
Subject subjectFor(const std::string& keysPath) {
  if (::geteuid() != 0)
    return lookUp(::geteuid());
  const Result<std::optional<PathOwner>> owner =
      findPathOwner(keysPath, FinalFile::Ignored);
  if (owner && *owner)
    return lookUp((*owner)->uid);
  struct stat st {};
  if (::stat(keysPath.c_str(), &st) == 0)
    return lookUp(st.st_uid);
  return lookUp(0);
}

// The subject's file-system identity while reading its files as root, so
// that what the check reads is what sshd, reading as the account, gets.
Result<std::optional<Account>> identityOf(const Subject& subject) {
  if (::geteuid() != 0 || subject.uid == 0)
    return std::nullopt;
  TRY_ASSIGN(Account account, accountOf(subject.uid));
  return account;
}

bool sameFile(const std::string& a, const std::string& b) {
  if (cleanPath(a) == cleanPath(b))
    return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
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
// all and whether this file is among the files it reads.
SshdLook lookAtSshd(const Subject& subject, const std::string& keysPath) {
  SshdLook look;
  Report& r = look.report;
  if (::geteuid() != 0) {
    r.add(Level::Warn, "sshd: cannot ask it (sshd -T reads the host keys, "
                       "which takes root): run check as root to see whether "
                       "sshd reads this file");
    return look;
  }
  if (::access(std::string(kSshdPath).c_str(), X_OK) != 0) {
    r.add(Level::Warn, "sshd: cannot ask it: " + std::string(kSshdPath) +
                           " is not installed");
    return look;
  }
  if (subject.name.empty() ||
      subject.name.find_first_of(", \t\n") != std::string::npos) {
    r.add(Level::Warn, "sshd: cannot ask it about " + describe(subject) +
                           ", which has no usable account name");
    return look;
  }
  Result<SshdSettings> settings =
      readSshdSettings(std::string(kSshdPath), subject.name, kToolTimeout);
  if (!settings) {
    r.add(Level::Warn, "sshd: cannot ask it: " + settings.error().text());
    return look;
  }
  look.settings = *settings;
  const std::string who = describe(subject);
  if (!settings->pubkeyAuthentication)
    r.add(Level::Fail, "sshd: PubkeyAuthentication is off for " + who +
                           ": no key file is used at all");
  else
    r.add(Level::Ok, "sshd: PubkeyAuthentication is on for " + who);

  const std::string entries = joined(settings->authorizedKeysFiles);
  for (const std::string& entry : settings->authorizedKeysFiles) {
    const Result<std::string> file = expandAuthorizedKeysFile(
        entry, subject.name, subject.home, subject.uid);
    if (file && sameFile(*file, keysPath)) {
      r.add(Level::Ok, "sshd: AuthorizedKeysFile of " + who + " (" + entries +
                           ") includes " + keysPath);
      return look;
    }
  }
  r.add(Level::Fail, "sshd: AuthorizedKeysFile of " + who + " is " + entries +
                         ", which does not include " + keysPath +
                         ": sshd does not read this file");
  return look;
}

std::optional<std::string> findSystemctl() {
  for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (::access(candidate, X_OK) == 0)
      return std::string(candidate);
  return std::nullopt;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether a timer runs sync for the subject: the template timer of the
// system instance, or the user timer enabled by the account (or for every
// account).
Report lookAtTimers(const Subject& subject) {
  Report r;
  const std::optional<std::string> systemctl = findSystemctl();
  if (!systemctl)
    return r;
  const std::string who = describe(subject);
  if (!subject.name.empty()) {
    const std::string unit = "haldrin-client-sync@" + subject.name + ".timer";
    const Result<ProcessOutput> ran = runProcess(
        {*systemctl, "is-enabled", unit},
        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "SYSTEMD_PAGER=",
         "SYSTEMD_COLORS=0"},
        kToolTimeout, kMaxToolOutput);
    if (ran && ran->exitStatus == 0 && trimSpace(ran->out) == "enabled") {
      r.add(Level::Ok, "scheduling: " + unit + " is enabled");
      return r;
    }
  }
  std::string config = subject.home.empty()
                           ? std::string()
                           : joinPath(subject.home, ".config");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (::geteuid() != 0 && xdg != nullptr && xdg[0] == '/')
    config = xdg;
  const std::string wants =
      std::string("systemd/user/timers.target.wants/") + kUserTimer;
  if ((!config.empty() && exists(joinPath(config, wants))) ||
      exists(joinPath("/etc", wants))) {
    r.add(Level::Ok, "scheduling: the user timer " + std::string(kUserTimer) +
                         " of " + who + " is enabled");
    return r;
  }
  r.add(Level::Warn, "scheduling: neither haldrin-client-sync@" +
                         (subject.name.empty() ? "ACCOUNT" : subject.name) +
                         ".timer nor the user timer " + kUserTimer + " of " +
                         who + " is enabled: nothing runs sync by itself");
  return r;
}

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The state file: there, readable, valid, private to its owner.
std::optional<state> lookAtState(const std::string& path, Report& r) {
  Result<state> saved = loadState(path);
  if (!saved) {
    r.add(Level::Fail, "state file " + path + ": " + saved.error().text());
    return std::nullopt;
  }
  r.add(Level::Ok, "state file " + path + ": readable and valid");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if ((st.st_mode & 07777) != 0600)
      r.add(Level::Warn, "state file " + path + ": mode " +
                             octalMode(st.st_mode) +
                             ", not 0600: it holds the server key");
    if (st.st_uid != ::geteuid())
      r.add(Level::Warn, "state file " + path + ": owned by uid " +
                             std::to_string(st.st_uid) +
                             ", not by the account running this (uid " +
                             std::to_string(::geteuid()) + ")");
  }
  return saved.value();
}

// The prune ledger, when there is one: its mode and owner, and whether
// `sync --prune` takes it as it stands (read as that run reads it, without
// its lock: check locks nothing).
void lookAtLedger(const std::string& statePath, Report& r) {
  const std::string path = ledgerPathFor(statePath);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int statError = errno;
    if (statError != ENOENT)
      r.add(Level::Fail, "ledger " +
                             Error::fromErrno("stat", path, statError).text());
    return;
  }
  const std::string shown = "ledger " + path + ": mode " +
                            octalMode(st.st_mode) + ", owner uid " +
                            std::to_string(st.st_uid);
  const Result<Ledger> ledger = loadLedger(path);
  if (ledger)
    r.add(Level::Ok, shown + ", readable and valid");
  else
    r.add(Level::Fail, shown + ": sync --prune refuses it: " +
                           ledger.error().text());
}

// The keys call, as sync makes it.
std::optional<KeyList>
lookAtService(const Deadline& deadline, const state& saved,
              const std::string& override, Report& r) {
  const std::string& base = override.empty() ? saved.APIBaseURL : override;
  KeysFetch fetched =
      fetchKeysWithStatus(deadline, base, saved.UserKey, saved.ServerKey);
  if (fetched.keys) {
    r.add(Level::Ok, "service " + shownURL(base) + ": " +
                         std::to_string(fetched.keys->size()) + " keys");
    return std::move(*fetched.keys);
  }
  const std::string& why = fetched.keys.error().text();
  if (fetched.status == 403)
    r.add(Level::Fail, "service " + shownURL(base) +
                           ": the server is not authorized yet: authorize "
                           "it in the key service's management portal (" +
                           why + ")");
  else
    r.add(Level::Fail, "service: " + why);
  return std::nullopt;
}

// The keys the next sync appends to the file whose text was `read`, in
// its order, and how many are there: sync's own merge, without pruning.
void lookAtChanges(const KeyList& keys,
                   Result<std::optional<FileText>> read,
                   const std::string& keysPath, Report& r) {
  if (!read) {
    r.add(Level::Fail, "next sync: cannot read " + keysPath + ": " +
                           read.error().text());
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
      r.add(Level::Ok, "+ " + describeKeyLine(key));
    else
      r.add(Level::Warn, "+ " + describeKeyLine(key) +
                             " (no public key sshd can use)");
  }
  if (added > kMaxListedKeys)
    r.add(Level::Ok, "+ " + std::to_string(added - kMaxListedKeys) +
                         " more keys");
  r.add(Level::Ok, "next sync: " +
                       (added == 0 ? std::string("nothing to add")
                                   : "adds " + std::to_string(added) +
                                         " keys") +
                       ", " + std::to_string(already) +
                       " already in " + keysPath);
}

// The file as sshd meets it at a login of the subject.
void lookAtFile(const std::string& keysPath, const Subject& subject,
                const std::optional<SshdSettings>& sshd, Report& r) {
  const std::string who = describe(subject);
  struct stat st {};
  if (::stat(keysPath.c_str(), &st) != 0) {
    const int statError = errno;
    if (statError == ENOENT)
      r.add(Level::Warn, "authorized_keys " + keysPath +
                             ": does not exist yet (sync creates it when "
                             "there are keys)");
    else
      r.add(Level::Fail, Error::fromErrno("stat", keysPath, statError).text());
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    r.add(Level::Fail, "authorized_keys " + keysPath + ": not a regular file");
    return;
  }
  r.add(Level::Ok, "authorized_keys " + keysPath + ": mode " +
                       octalMode(st.st_mode) + ", owner uid " +
                       std::to_string(st.st_uid) + ", group gid " +
                       std::to_string(st.st_gid));
  UniqueFd fd(::open(keysPath.c_str(),
                     O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const int openError = errno;
  if (!fd)
    r.add(Level::Fail, "authorized_keys " + keysPath + ": " + who +
                           " cannot read it: " + std::strerror(openError));
  else
    r.add(Level::Ok, "authorized_keys " + keysPath + ": " + who +
                         " can read it");

  if (sshd && !sshd->strictModes) {
    r.add(Level::Ok, "StrictModes: off in sshd: modes are not checked");
    return;
  }
  const std::string problem =
      strictModesProblem(keysPath, subject.uid, subject.home);
  if (problem.empty())
    r.add(Level::Ok, "StrictModes: sshd accepts " + keysPath +
                         " and its directories for " + who);
  else
    r.add(Level::Fail, "StrictModes: sshd refuses " + keysPath + " for " +
                           who + ": " + problem);
}

} // namespace

Result<bool> runCheck(const Deadline& deadline,
                      const std::vector<std::string>& args) {
  OptionSet options;
  options.define("api", "");
  options.define("state", defaultStatePath());
  options.define("authorized-keys", defaultAuthorizedKeysPath());
  TRY(options.parse(args));
  const std::string& statePath = options.value("state");
  const std::string& givenKeysPath = options.value("authorized-keys");
  const Result<std::string> absoluteKeys = absolutePath(givenKeysPath);
  const std::string keysPath = absoluteKeys ? *absoluteKeys : givenKeysPath;

  // sshd -T takes root, and a run that becomes the state file's owner
  // below cannot get root back: sshd and the timers are asked first.
  const Subject subject = subjectFor(keysPath);
  SshdLook sshd = lookAtSshd(subject, keysPath);
  const Report timers = lookAtTimers(subject);

  // The key file first, as the subject, as sshd reads it at a login: the
  // state file's owner, whom the run becomes for good below, may be
  // another account, and could then not look at it.
  Report fileReport;
  std::optional<Result<std::optional<FileText>>> read;
  {
    Result<std::optional<Account>> account = identityOf(subject);
    Result<ScopedFsIdentity> identity =
        account ? ScopedFsIdentity::assume(*account)
                : Result<ScopedFsIdentity>(std::unexpected(account.error()));
    if (!identity) {
      fileReport.add(Level::Fail, "cannot act as " + describe(subject) +
                                      ": " + identity.error().text());
    } else {
      read = readFileIfExists(fileAtPath(keysPath));
      lookAtFile(keysPath, subject, sshd.settings, fileReport);
    }
  }

  Report report;
  std::optional<KeyList> keys;
  // Whatever sync would read and send on the state file's word, check
  // does as the same account.
  if (Status acting = actAsOwnerOf(statePath); !acting) {
    report.add(Level::Fail, "state file " + statePath +
                                ": cannot act as its owner: " +
                                acting.error().text());
  } else {
    const std::optional<state> saved = lookAtState(statePath, report);
    lookAtLedger(statePath, report);
    if (saved)
      keys = lookAtService(deadline, *saved, options.value("api"), report);
  }
  if (keys && read)
    lookAtChanges(*keys, std::move(*read), keysPath, report);
  report.append(fileReport);
  report.append(sshd.report);
  report.append(timers);
  report.print();
  return !report.failed();
}

} // namespace haldrin
