#include "register_command.h"

#include <climits>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "api_client.h"
#include "keys.h"
#include "options.h"
#include "placement.h"
#include "state_file.h"
#include "text.h"

namespace haldrin {

namespace {

// Removes the user key from the front of the arguments: the first argument
// becomes the positional key when none was given and it is no option, and
// one copy equal to the positional key is dropped (main passes a bare key
// both ways).
void takePositionalUserKey(std::vector<std::string>& args,
                           std::string& positional) {
  if (positional.empty() && !args.empty() && !args.front().starts_with('-')) {
    positional = std::move(args.front());
    args.erase(args.begin());
  }
  if (!positional.empty() && !args.empty() && args.front() == positional)
    args.erase(args.begin());
}

// Trailing slashes reduced to exactly one; "" becomes "/".
std::string normalizeBaseURL(std::string url) {
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  url += '/';
  return url;
}

// The most a user key file may hold: the key and a line break fit many
// times over, while a wrong path (a log, a disk image) is refused unread.
constexpr std::size_t kMaxUserKeyFile = 1024;

// The user key that `text`, read from `shown`, holds: the key alone,
// optionally followed by one line break (LF or CRLF), checked as a key on
// the command line is but never trimmed. Errors: "<shown>: more than the
// user key and one line break", validateKey's prefixed "<shown>: ".
Result<std::string> userKeyIn(std::string_view text, const std::string& shown) {
  if (text.ends_with("\r\n"))
    text.remove_suffix(2);
  else if (text.ends_with('\n'))
    text.remove_suffix(1);
  if (text.find_first_of("\r\n") != std::string_view::npos)
    return fail(shown + ": more than the user key and one line break");
  if (Status valid = validateKey(text, "user id"); !valid)
    return fail(Error::wrap(shown + ": ", std::move(valid.error())));
  return std::string(text);
}

// The user key from the file at `path`, or from standard input for "-",
// which is taken as it comes. A file is placed and read as placeAsOwner
// (placement.h) places it with Acting::WhilePlaced, so that a run as root
// reads an account's file with that account's rights only, and must be a
// regular file of at most kMaxUserKeyFile bytes that no one but root, its
// owner and the reader may read (readableOnlyBy, identity.h), judged on
// the file that is read. Errors: placeAsOwner's, readPlaced's ("open
// <path>: No such file or directory", "<path>: not a regular file",
// "<path>: larger than 1024 bytes"), readableOnlyBy's ("<path>: readable
// by others (chmod 600 <path>)", ...), readStream's on "standard input",
// userKeyIn's.
Result<std::string> readUserKeyFile(const std::string& path) {
  if (path == "-") {
    const std::string shown = "standard input";
    TRY_ASSIGN(const std::string text,
               readStream(STDIN_FILENO, shown, kMaxUserKeyFile));
    return userKeyIn(text, shown);
  }
  TRY_ASSIGN(const OwnedPlacement owned,
             placeAsOwner(path, FinalFile::Counts, Acting::WhilePlaced));
  const Placement& placed = owned.placed;
  const uid_t reader = currentFsuid();
  const auto privateToReader = [&](const struct stat& st) -> Status {
    // Anything else is refused as no regular file right after.
    if (!S_ISREG(st.st_mode) || !placed.file)
      return {};
    return readableOnlyBy(placed.file->fd, st, path, reader);
  };
  TRY_ASSIGN(const std::optional<FileText> file,
             readPlaced(placed, 0, privateToReader, kMaxUserKeyFile));
  if (!file)
    return fail(Error::fromErrno("open", path, ENOENT));
  return userKeyIn(file->text, path);
}

// How the first line shows a user key that came from a file or standard
// input, as error lines show a secret: never the key, which would reach
// the journal or a provisioning log that the file kept it out of.
constexpr std::string_view kMaskedKey = "***";

void printRegistered(const std::string& shownUserKey,
                     const std::string& serverKey,
                     const std::string& statePath) {
  std::printf("Registered server for user %s\n", shownUserKey.c_str());
  std::printf("Server key: %s\n", serverKey.c_str());
  std::printf("Saved state to %s\n", statePath.c_str());
  std::printf("Authorize this server in the management portal, then run "
              "`sync` to update authorized_keys.\n");
  std::fflush(stdout);
}

} // namespace

std::string defaultApiBaseURL() { return HALDRIN_DEFAULT_API_URL; }

std::string defaultServerName() {
  // gethostname needs room for the name and its NUL: a name of the full
  // HOST_NAME_MAX bytes in a shorter buffer fails with ENAMETOOLONG. The
  // last byte is set again in case a system cuts the name without one.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0)
    return "linux";
  name[HOST_NAME_MAX] = '\0';
  if (trimSpace(name).empty())
    return "linux";
  return name;
}

Status runRegister(const Deadline& deadline, std::vector<std::string> args,
                   std::string positionalUserKey) {
  takePositionalUserKey(args, positionalUserKey);

  OptionSet options;
  options.define("api", defaultApiBaseURL());
  options.define("state", defaultStatePath());
  options.define("name", defaultServerName());
  options.define("user-id", "");
  options.define("user-id-file", "");
  TRY(options.parse(args));
  const bool keyFromFile = options.given("user-id-file");
  if (keyFromFile && (options.given("user-id") || !positionalUserKey.empty()))
    return fail("--user-id-file and a user key on the command line cannot "
                "be given together");
  if (keyFromFile && options.value("user-id-file").empty())
    return fail("--user-id-file needs a path, or - for standard input");
  // Read before the run may become the state file's owner, so that root
  // can hand over a key file of its own (a systemd credential, a file in
  // /etc) for an account's registration.
  std::string userKey;
  if (keyFromFile) {
    TRY_ASSIGN(userKey, readUserKeyFile(options.value("user-id-file")));
  }
  // As root, a state file in an account's territory is written as that
  // account, directories included, and so is the request made for it. A
  // path that cannot be resolved fails on the save, after the request, as
  // the account's own run does; one that several accounts may write is
  // refused before anything is sent.
  TRY_ASSIGN(OwnedPlacement placed,
             placeAsOwner(options.value("state"), FinalFile::Counts,
                          Acting::ForGood, Unresolved::LeftToItsUse));

  if (!keyFromFile) {
    userKey = trimSpace(options.value("user-id"));
    if (userKey.empty())
      userKey = trimSpace(positionalUserKey);
    TRY(validateKey(userKey, "user id"));
  }

  TRY_ASSIGN(std::string serverKey, generateKey(kKeyLength));
  const std::string& api = options.value("api");
  const std::string& name = options.value("name");
  TRY(registerServer(deadline, api, userKey, serverKey, name));

  const state record{
      .APIBaseURL = normalizeBaseURL(api),
      .UserKey = userKey,
      .ServerKey = serverKey,
      .Name = name,
      .CreatedAt = Timestamp::fromSystemClock(std::chrono::system_clock::now()),
  };
  const std::string& statePath = options.value("state");
  if (placed.unresolved)
    return fail(std::move(*placed.unresolved));
  TRY(saveState(placed.placed, record));

  printRegistered(keyFromFile ? std::string(kMaskedKey) : userKey, serverKey,
                  statePath);
  return {};
}

} // namespace haldrin
