// What a dry run's output must equal, made from the real run's beside it:
// the same report, the time of the answer aside, and the dry run's line in
// place of each "Synced" line.
#pragma once

#include <regex>
#include <string>

namespace haldrin::test {

// A report with the time of the answer left out: the one thing two runs
// never share.
inline std::string withoutTimes(const std::string& report) {
  static const std::regex time(" bytes in [0-9]+ ms\n");
  return std::regex_replace(report, time, " bytes in N ms\n");
}

// A real run's standard output as its dry run prints it: line for line,
// "Dry run: would sync N SSH keys into PATH; nothing was written" where
// the run says "Synced N SSH keys into PATH".
inline std::string asDryRunPrintsIt(const std::string& out) {
  static const std::regex synced("Synced ([0-9]+) SSH keys into ([^\n]*)\n");
  return std::regex_replace(
      out, synced,
      "Dry run: would sync $1 SSH keys into $2; nothing was written\n");
}

} // namespace haldrin::test
