// The entry point's last line of defence: whatever a run throws ends it with
// status 1 and one error line. The printed lines of real runs are checked in
// cli_test.cpp, e2e_test.cpp and hostile_service_test.cpp.
#include "app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "test_util.h"

namespace haldrin {
namespace {

class AppTest : public test::TempDirTest {
protected:
  // Runs guardedRun(body) with standard error going to a file; returns the
  // status, and what was written in `err`.
  int run(const std::function<int()>& body, std::string& err) {
    const std::string file = path("stderr");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    const int status = guardedRun(body);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    err = test::readFile(file);
    return status;
  }
};

TEST_F(AppTest, EveryExceptionEndsTheRunWithStatusOneAndAnErrorLine) {
  const std::string hostile = "broke \x1b]0;owned\x07 " + std::string(1000, 'x');
  struct Case {
    std::string name;
    std::function<int()> body;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"success", [] { return 0; }, 0, ""},
      {"failure", [] { return 1; }, 1, ""},
      {"bad_alloc", []() -> int { throw std::bad_alloc(); }, 1,
       "error: out of memory\n"},
      {"runtime_error",
       [&]() -> int { throw std::runtime_error(hostile); }, 1,
       // what() is cut to 200 bytes, then escaped like any error line.
       "error: unexpected failure: broke \\x1b]0;owned\\x07 " +
           std::string(192 - 17, 'x') + "...(cut)\n"},
      {"length_error",
       []() -> int { throw std::length_error("basic_string::_M_create"); }, 1,
       "error: unexpected failure: basic_string::_M_create\n"},
      {"not an exception", []() -> int { throw 42; }, 1,
       "error: unexpected failure\n"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(run(c.body, err), c.status) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

} // namespace
} // namespace haldrin
