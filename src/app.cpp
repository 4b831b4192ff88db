/*
 * Turns the command line into one command run and its outcome into an exit status of 0 or 1.
 * Control passes from runMain through guardedRun into dispatch, which picks the command by the
 * first argument and hands it the run's single deadline. Commands return their failures as values,
 * which exitStatus prints and turns into 1; whatever is thrown instead ends in guardedRun's
 * handlers.
 */
#include "app.h"

#include <exception>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "check_command.h"
#include "deadline.h"
#include "file_io.h"
#include "register_command.h"
#include "state_file.h"
#include "sync_command.h"
#include "text.h"

namespace haldrin {

namespace {

// One budget for the whole command, not for each step: a keys request that takes 7 seconds leaves
// 3 for decoding its answer.
constexpr auto kRunDeadline = std::chrono::seconds(10);

// The short text for a run with nothing to do, printed on standard error with status 1; kHelp goes
// to standard output with status 0.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  haldrin-client register <user-id> [--api URL] [--name NAME] "
    "[--state PATH]\n"
    "  haldrin-client <user-id> [--api URL] [--name NAME] [--state PATH]\n"
    "  haldrin-client sync [--api URL] [--state PATH] "
    "[--authorized-keys PATH]\n";

// What the help words print: the usage, every command and option, and
// where the whole story is.
constexpr std::string_view kHelp =
    "Usage:\n"
    "  haldrin-client register <user-id> [--api URL] [--name NAME] "
    "[--state PATH]\n"
    "  haldrin-client register --user-id-file PATH|- [--api URL] [--name NAME]\n"
    "                          [--state PATH]\n"
    "  haldrin-client <user-id> [--api URL] [--name NAME] [--state PATH]\n"
    "  haldrin-client sync [--api URL] [--state PATH] "
    "[--authorized-keys PATH]\n"
    "                      [--prune] [--verbose] [--dry-run]\n"
    "                      [--publish [--publish-dir DIR]]\n"
    "  haldrin-client check [--api URL] [--state PATH] "
    "[--authorized-keys PATH]\n"
    "                       [--publish-dir DIR] [--json]\n"
    "  haldrin-client help | version\n"
    "\n"
    "Commands:\n"
    "  register  enrol this server under the account's 8-character user key\n"
    "  sync      merge the account's keys from the service into "
    "authorized_keys\n"
    "  check     report, changing nothing, what stands between the service\n"
    "            and an SSH login with the account's keys: a line per "
    "finding,\n"
    "            starting with ok, warn or FAIL; status 1 after a FAIL\n"
    "            (with --json: the same findings as one JSON document)\n"
    "\n"
    "Options of register:\n"
    "  --api URL               key service base URL\n"
    "                          (default " HALDRIN_DEFAULT_API_URL ")\n"
    "  --name NAME             server name sent to the service "
    "(default: host name)\n"
    "  --state PATH            where to save the state file\n"
    "  --user-id KEY           the account's user key, instead of "
    "<user-id>\n"
    "  --user-id-file PATH     read the user key from PATH (- for standard "
    "input),\n"
    "                          kept out of the process list; PATH must be\n"
    "                          readable by its owner alone\n"
    "Options of sync and check:\n"
    "  --api URL               key service base URL for this run "
    "(default: saved)\n"
    "  --state PATH            the state file to read\n"
    "  --authorized-keys PATH  the key file to update or look at\n"
    "                          (default: $HOME/.ssh/authorized_keys)\n"
    "Options of sync only:\n"
    "  --prune                 also remove the keys that a --prune sync added\n"
    "                          and the service no longer lists\n"
    "  --verbose               say on standard error what the run changed\n"
    "  --dry-run               write nothing: say what this sync would change,\n"
    "                          as --verbose does, and fail where it would fail\n"
    "  --publish               also write the service's keys, exactly, as the\n"
    "                          account's published list DIR/ACCOUNT/"
    "authorized_keys\n"
    "                          for sshd; without --authorized-keys, write "
    "only that\n"
    "  --publish-dir DIR       where published lists live "
    "(check takes it too)\n"
    "                          (default /var/lib/haldrin-client/keys)\n"
    "Options of check only:\n"
    "  --json                  print the findings as one JSON document, each\n"
    "                          with its level, its code and its line's text\n"
    "\n"
    "More in the manual page: man haldrin-client\n";

// Joined by the compiler from adjacent literals, so HALDRIN_VERSION must expand to a string
// literal.
constexpr std::string_view kVersion = "haldrin-client " HALDRIN_VERSION "\n";

void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

void usage() { writeStderr(kUsage); }

// The one place that reports a failed command. Its text can quote a server
// (a status line, an error body): printLine escapes and bounds it.
void printError(const Error& error) {
  printLine(STDERR_FILENO, "error: " + error.text());
}

int exitStatus(const Status& result) {
  if (!result) {
    printError(result.error());
    return 1;
  }
  return 0;
}

// Looks at the default path only and asks only whether something is there, not whether it can be
// read or parsed. Every failure of stat counts as absent, so a dangling symbolic link or a
// directory that may not be searched gives false too.
bool stateFileExists() {
  struct stat st {};
  return ::stat(defaultStatePath().c_str(), &st) == 0;
}

} // namespace

namespace {

// The first argument alone decides, compared exactly. An option placed before the command is
// therefore taken as the first word: "--api URL sync" goes to runRegister, not runSync.
int dispatch(int argc, char** argv) {
  const Deadline deadline = Deadline::after(kRunDeadline);
  std::vector<std::string> args;
  // Starts at 1 to skip the program's name. With an argc of 0 the loop does not run, and the empty
  // list is handled just below.
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);

  if (args.empty()) {
    if (!stateFileExists()) {
      usage();
      return 1;
    }
    writeStderr("No command given, assuming sync...\n");
    return exitStatus(runSync(deadline, {}));
  }

  const std::string command = args.front();
  // The list is known not to be empty here, so begin() + 1 is valid. For "sync --prune", command
  // is "sync" and rest holds "--prune".
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "sync")
    return exitStatus(runSync(deadline, rest));
  if (command == "check") {
    // Three outcomes share two statuses: an error is printed and gives 1, false gives 1 without an
    // error line from here, and true gives 0.
    const Result<bool> passed = runCheck(deadline, rest);
    if (!passed)
      return exitStatus(std::unexpected(passed.error()));
    return *passed ? 0 : 1;
  }
  // None of these words is 8 bytes long, so none of them was ever a valid
  // user key.
  if (command == "help" || command == "-h" || command == "-help" ||
      command == "--help") {
    writeAll(STDOUT_FILENO, kHelp);
    return 0;
  }
  if (command == "version" || command == "--version") {
    writeAll(STDOUT_FILENO, kVersion);
    return 0;
  }
  if (command == "register")
    return exitStatus(runRegister(deadline, rest, ""));
  // Any other first word lands here and stays in the list: "abcd1234 --name web" passes all three
  // words, with "abcd1234" as the last argument as well. command is a copy, so moving args away
  // does not disturb it.
  return exitStatus(runRegister(deadline, std::move(args), command));
}

} // namespace

int guardedRun(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // Said without building a string: there may be no memory for one.
    writeStderr("error: out of memory\n");
  } catch (const std::exception& e) {
    // Building the message allocates and may itself throw; the inner handler then falls back to a
    // fixed text, so nothing escapes.
    try {
      printError(Error("unexpected failure: " + excerpt(e.what())));
    } catch (...) {
      writeStderr("error: unexpected failure\n");
    }
  } catch (...) {
    writeStderr("error: unexpected failure\n");
  }
  return 1;
}

int runMain(int argc, char** argv) {
  return guardedRun([argc, argv] { return dispatch(argc, argv); });
}

} // namespace haldrin
