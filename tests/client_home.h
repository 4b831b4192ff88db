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

  // Writes the state file of a registration with `base` and the two keys,
  // mode 0600 as register leaves it.
  void writeState(const std::string& base,
                  const std::string& userKey = "ABCD1234",
                  const std::string& serverKey = "WXYZ5678") {
    writeFile(statePath(), serializeState({.APIBaseURL = base,
                                           .UserKey = userKey,
                                           .ServerKey = serverKey,
                                           .Name = "web",
                                           .CreatedAt = {}}));
    ASSERT_EQ(::chmod(statePath().c_str(), 0600), 0);
  }
};

} // namespace haldrin::test
