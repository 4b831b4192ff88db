// Runs the built program as a child process, as users and timers do, and
// collects what it wrote and how it ended.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace haldrin::test {

struct RunResult {
  int exitStatus = -1;   // -1 when killed by a signal
  int signal = 0;        // the signal that ended it, if any
  std::string out;       // standard output
  std::string err;       // standard error
  double seconds = 0;    // wall time
  long maxResidentKiB = 0; // the child's peak resident memory; 0 if unknown
};

struct RunOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's
  // environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string workingDirectory; // empty: inherit
  double timeoutSeconds = 30;   // the child is killed after this long
  // Standard output or error as a pipe whose reading end is closed before
  // the program starts: every write to it fails with EPIPE, or raises
  // SIGPIPE, as when the reader of a pipeline has gone. Nothing is read
  // from it then.
  bool closedStdout = false;
  bool closedStderr = false;
  // Run as this uid, with the overflow group and no supplementary groups:
  // an account without an entry in the account database, as a root run
  // acts for one. Only for a test that runs as root.
  std::optional<uid_t> asUid;
};

// Options for running the client inside the directory `root`: HOME and
// XDG_CONFIG_HOME at root/home and root/home/.config, none of the network
// variables of the outside environment (kNetworkVariables), `root` as the
// working directory.
RunOptions isolatedOptions(const std::string& root);

// The offset of the first byte of `output` that is not printable ASCII
// (0x20 to 0x7e), the newline that ends it excepted; npos when there is
// none. What the program writes for a terminal or the journal must pass.
std::size_t firstUnprintable(const std::string& output);

// Runs `program` with `args` (argument 0 is added) and waits for it. The
// program starts with SIGPIPE at its default action, as from a shell,
// whatever this process does with it.
RunResult runProgram(const std::string& program,
                     const std::vector<std::string>& args,
                     const RunOptions& options = {});

// Runs the built haldrin-client.
RunResult runClient(const std::vector<std::string>& args,
                    const RunOptions& options = {});

} // namespace haldrin::test
