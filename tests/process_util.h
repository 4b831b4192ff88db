// Runs the built program as a child process, as users and timers do, and
// collects what it wrote and how it ended.
#pragma once

#include <map>
#include <optional>
#include <string>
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
};

// Options for running the client inside the directory `root`: HOME and
// XDG_CONFIG_HOME at root/home and root/home/.config, none of the network
// variables of the outside environment (kNetworkVariables), `root` as the
// working directory.
RunOptions isolatedOptions(const std::string& root);

// Runs `program` with `args` (argument 0 is added) and waits for it.
RunResult runProgram(const std::string& program,
                     const std::vector<std::string>& args,
                     const RunOptions& options = {});

// Runs the built haldrin-client.
RunResult runClient(const std::vector<std::string>& args,
                    const RunOptions& options = {});

} // namespace haldrin::test
