// A temporary directory whose home/ is the HOME of the program that a test
// runs: the state file and authorized_keys where it looks by default.
#pragma once

#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "process_util.h"
#include "state_file.h"
#include "test_util.h"

namespace haldrin::test {

// Writes `file` as register leaves it (mode 0600): the registration of a
// server `name` with the service at `apiBase`, with the two keys.
inline void writeStateFile(const std::string& file, const std::string& apiBase,
                           const std::string& name = "web",
                           const std::string& userKey = "ABCD1234",
                           const std::string& serverKey = "WXYZ5678") {
  writeFile(file, serializeState({.APIBaseURL = apiBase,
                                  .UserKey = userKey,
                                  .ServerKey = serverKey,
                                  .Name = name,
                                  .CreatedAt = {}}));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0) << file;
}

class ClientHomeTest : public TempDirTest {
protected:
  // isolatedOptions over the directory, with a time limit for each run.
  RunOptions env(double timeoutSeconds = 20) const {
    RunOptions o = isolatedOptions(dir().string());
    o.timeoutSeconds = timeoutSeconds;
    return o;
  }
  std::string statePath() const {
    return path("home/.config/haldrin-client/state.json");
  }
  std::string keysPath() const { return path("home/.ssh/authorized_keys"); }

  // Writes the state file of a registration with `base` and the two keys.
  void writeState(const std::string& base,
                  const std::string& userKey = "ABCD1234",
                  const std::string& serverKey = "WXYZ5678") {
    writeStateFile(statePath(), base, "web", userKey, serverKey);
  }
};

} // namespace haldrin::test
