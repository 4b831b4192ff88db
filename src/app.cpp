#include "app.h"

#include <cerrno>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "deadline.h"
#include "register_command.h"
#include "state_file.h"
#include "sync_command.h"

namespace haldrin {

namespace {

constexpr auto kRunDeadline = std::chrono::seconds(10);

constexpr std::string_view kUsage =
    "Usage:\n"
    "  haldrin-client register <user-id> [--api URL] [--name NAME] "
    "[--state PATH]\n"
    "  haldrin-client <user-id> [--api URL] [--name NAME] [--state PATH]\n"
    "  haldrin-client sync [--api URL] [--state PATH] "
    "[--authorized-keys PATH]\n";

// Writes all of `text` to standard error; failures are ignored because there
// is nowhere left to report them.
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void usage() { writeStderr(kUsage); }

// The one place that reports a failed command: the line is built first so
// that it reaches standard error in a single write.
void printError(const Error& error) {
  writeStderr("error: " + error.text() + "\n");
}

int exitStatus(const Status& result) {
  if (!result) {
    printError(result.error());
    return 1;
  }
  return 0;
}

bool stateFileExists() {
  struct stat st {};
  return ::stat(defaultStatePath().c_str(), &st) == 0;
}

} // namespace

int runMain(int argc, char** argv) {
  const Deadline deadline = Deadline::after(kRunDeadline);
  std::vector<std::string> args;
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
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "sync")
    return exitStatus(runSync(deadline, rest));
  if (command == "register")
    return exitStatus(runRegister(deadline, rest, ""));
  return exitStatus(runRegister(deadline, std::move(args), command));
}

} // namespace haldrin
