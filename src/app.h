// The program's entry: dispatch of the command line to the two commands.
#pragma once

#include <functional>

namespace haldrin {

// Runs the program with the process's argument vector and returns its exit
// status: 0 when the chosen command succeeded, 1 otherwise (also whenever
// the usage text is printed). A failure is one line on standard error,
// "error: <text>", the text's control bytes (below 0x20 and 0x7f) and the
// bytes that are not valid UTF-8 written as "\xNN", and the whole text cut
// at 68 KiB after escaping. Runs under guardedRun.
int runMain(int argc, char** argv);

// body(), or 1 when it throws, after an error line: "error: out of memory"
// for std::bad_alloc, "error: unexpected failure: <what()>" for any other
// standard exception (what() cut by excerpt and escaped like every error
// line) and "error: unexpected failure" for anything else. No exception
// leaves it, so that a run ends with 0 or 1 and says why, never with
// std::terminate's abort.
int guardedRun(const std::function<int()>& body);

} // namespace haldrin
