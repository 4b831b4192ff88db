/*
 * Runs small shell scripts through runProcess and checks what comes back: the two output streams,
 * exit status or signal, and whether time ran out or output was cut. A program that started gives
 * a result however it ended, while one that could not start gives an error text. The scripts live
 * in the test's temporary directory and are passed by absolute path, as runProcess requires.
 */
#include "subprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

#include "test_util.h"

namespace haldrin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class SubprocessTest : public test::TempDirTest {
protected:
  // A shell script at `name` in the test's directory, ready to run.
  std::string script(const std::string& name, const std::string& body) {
    const std::string file = path(name);
    test::writeFile(file, "#!/bin/sh\n" + body);
    // writeFile gives no execute permission, and without it the script could not be started.
    EXPECT_EQ(::chmod(file.c_str(), 0755), 0);
    return file;
  }
};

TEST_F(SubprocessTest, CollectsBothStreamsAndTheExitStatus) {
  // "a b" has to arrive as one argument. At end of input `read` fails, so `&&` skips the echo and
  // a "stdin:" line would show up only if input were there. The commands are built into the shell,
  // so the empty environment is enough.
  const std::string program =
      script("speak", "printf 'out %s\\n' \"$1\"; printf 'err\\n' >&2; "
                      "read line && echo \"stdin: $line\"; exit 3\n");
  const auto ran = runProcess({program, "a b"}, {}, 10s, 1024);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exitStatus, 3);
  EXPECT_EQ(ran->signal, 0);
  EXPECT_FALSE(ran->timedOut);
  // Standard input is /dev/null: the read finds nothing.
  EXPECT_EQ(ran->out, "out a b\n");
  EXPECT_EQ(ran->err, "err\n");
  EXPECT_FALSE(ran->cut);
}

TEST_F(SubprocessTest, GivesTheProgramOnlyTheEnvironmentItIsGiven) {
  // Set in the parent, so a child that inherited its environment would print a second line.
  test::ScopedEnv leak("HALDRIN_TEST_LEAK", "from the parent");
  const auto ran = runProcess({"/usr/bin/env"}, {"ONLY=this"}, 10s, 1024);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->out, "ONLY=this\n");
}

TEST_F(SubprocessTest, KeepsTheFirstBytesOfALongOutputAndReadsItToTheEnd) {
  // Far more than a pipe holds: a program that blocked on a full pipe would
  // never reach its exit status.
  const std::string program = script(
      "flood", "head -c 1000000 /dev/zero | tr '\\0' x; "
               "head -c 300000 /dev/zero | tr '\\0' y >&2; exit 7\n");
  // PATH is given because head and tr are separate programs.
  const auto ran = runProcess({program}, {"PATH=/usr/bin:/bin"}, 20s, 100);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exitStatus, 7);
  EXPECT_EQ(ran->out, std::string(100, 'x'));
  // The limit holds for each stream on its own: 100 bytes of x and 100 of y are kept.
  EXPECT_EQ(ran->err, std::string(100, 'y'));
  EXPECT_TRUE(ran->cut);
}

TEST_F(SubprocessTest, KillsAProgramThatRunsPastItsTime) {
  struct Case {
    const char* name;
    std::string body;
  };
  // `exec` puts sleep in the shell's place, so the kill hits the sleeper itself. The talker never
  // falls silent, so the time limit must also hold while output keeps coming.
  const Case cases[] = {
      {"silent sleeper", "exec sleep 60\n"},
      // Closes its streams and goes on: the wait is bounded too.
      {"sleeper without streams", "exec >/dev/null 2>&1; exec sleep 60\n"},
      {"talker", "while :; do echo tick; done\n"},
  };
  for (const Case& c : cases) {
    const std::string program = script("slow", c.body);
    const auto ran = runProcess({program}, {"PATH=/usr/bin:/bin"}, 300ms, 64);
    ASSERT_TRUE(ran) << c.name << ": " << ran.error().text();
    EXPECT_TRUE(ran->timedOut) << c.name;
    EXPECT_EQ(ran->exitStatus, -1) << c.name;
    EXPECT_EQ(ran->signal, SIGKILL) << c.name;
  }
  // Every child was waited for: none is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // With WNOHANG a running child would give 0 and an ended one its pid; -1 with ECHILD means there
  // is no child at all.
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(SubprocessTest, ReportsAProgramThatCannotRun) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  // An empty argv is an error with an empty name, and a bare "sh" is refused, not looked up in
  // PATH.
  const Case cases[] = {
      {{}, "spawn : not an absolute path"},
      {{"sh", "-c", "true"}, "spawn sh: not an absolute path"},
      {{path("missing")}, "spawn " + path("missing") +
                              ": No such file or directory"},
  };
  for (const Case& c : cases) {
    const auto ran = runProcess(c.argv, {}, 10s, 64);
    ASSERT_FALSE(ran) << c.error;
    EXPECT_EQ(ran.error().text(), c.error);
  }
}

TEST_F(SubprocessTest, AProgramEndedByASignalSaysWhich) {
  const std::string program = script("self", "kill -TERM $$\n");
  const auto ran = runProcess({program}, {"PATH=/usr/bin:/bin"}, 10s, 64);
  ASSERT_TRUE(ran) << ran.error().text();
  // Tells this end from a timeout, which also gives exit status -1 and a signal.
  EXPECT_FALSE(ran->timedOut);
  EXPECT_EQ(ran->exitStatus, -1);
  EXPECT_EQ(ran->signal, SIGTERM);
}

} // namespace
} // namespace haldrin
