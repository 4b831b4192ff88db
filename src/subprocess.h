// Running another program and reading what it says: a fixed argument
// vector and environment, no shell, bounded in time and in output.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "error.h"

namespace haldrin {

// How a program ended and what it wrote. Its output is untrusted text.
struct ProcessOutput {
  int exitStatus = -1;  // its exit status; -1 when a signal ended it
  int signal = 0;       // the signal that ended it (SIGKILL when timed out)
  bool timedOut = false; // killed because it ran past its time
  std::string out;      // standard output, its first maxOutput bytes
  std::string err;      // standard error, its first maxOutput bytes
  bool cut = false;     // either stream held more than maxOutput bytes
};

// Runs the program at the absolute path argv[0] with the arguments `argv`
// and the environment `env` ("NAME=value" entries, nothing inherited),
// standard input from /dev/null, no shell. Collects the first `maxOutput`
// bytes of standard output and of standard error; the rest is read and
// dropped, so that the program never blocks on a full pipe. When it has not
// ended `timeout` after the start it is killed with SIGKILL. It is always
// waited for before this returns, so no zombie is left; the pipes are
// closed on every way out. Errors (the program did not run at all): "pipe:
// <reason>", "spawn <program>: <reason>", "poll: <reason>", "wait
// <program>: <reason>". A program that runs and fails is no error: its
// status is in the result.
Result<ProcessOutput> runProcess(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env,
                                 std::chrono::milliseconds timeout,
                                 std::size_t maxOutput);

} // namespace haldrin
