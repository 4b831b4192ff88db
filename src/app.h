// The program's entry: dispatch of the command line to the two commands.
#pragma once

namespace haldrin {

// Runs the program with the process's argument vector and returns its exit
// status: 0 when the chosen command succeeded, 1 otherwise (also whenever
// the usage text is printed).
int runMain(int argc, char** argv);

} // namespace haldrin
