// The program's command line as users meet it: dispatch, usage, option
// errors and the error line, run as a separate process.
#include <filesystem>
#include <gtest/gtest.h>

#include "process_util.h"
#include "test_util.h"

namespace haldrin {
namespace {

using test::runClient;
using test::RunOptions;

const char* const kUsage =
    "Usage:\n"
    "  haldrin-client register <user-id> [--api URL] [--name NAME] [--state PATH]\n"
    "  haldrin-client <user-id> [--api URL] [--name NAME] [--state PATH]\n"
    "  haldrin-client sync [--api URL] [--state PATH] [--authorized-keys PATH]\n";

class CommandLineTest : public test::TempDirTest {
protected:
  RunOptions env() const {
    RunOptions o = test::isolatedOptions(dir().string());
    // Nothing here may reach a network: any attempt fails fast.
    o.env["HTTPS_PROXY"] = "http://127.0.0.1:9";
    o.env["HTTP_PROXY"] = "http://127.0.0.1:9";
    o.timeoutSeconds = 20;
    return o;
  }
  std::string statePath() const {
    return path("home/.config/haldrin-client/state.json");
  }
};

TEST_F(CommandLineTest, NoArgumentsAndNoStateFilePrintsUsage) {
  auto r = runClient({}, env());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsage);
}

TEST_F(CommandLineTest, NoArgumentsWithAnythingAtTheStatePathMeansSync) {
  // A directory counts as existing; reading it then fails.
  std::filesystem::create_directories(statePath());
  auto r = runClient({}, env());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No command given, assuming sync...\nerror: " +
                       statePath() + ": not a regular file\n");
}

TEST_F(CommandLineTest, NoArgumentsFollowsSymbolicLinksAtTheStatePath) {
  std::filesystem::create_directories(path("home/.config/haldrin-client"));
  std::filesystem::create_symlink(path("missing"), statePath());
  auto r = runClient({}, env());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, kUsage);
}

TEST_F(CommandLineTest, ReportsOptionAndKeyErrorsInOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  };
  const Case cases[] = {
      {{"sync", "--help"}, "error: help requested\n"},
      {{"sync", "-h"}, "error: help requested\n"},
      {{"sync", "--help=yes"}, "error: help requested\n"},
      {{"register", "-help"}, "error: help requested\n"},
      {{"sync", "--dry-run"},
       "error: option provided but not defined: -dry-run\n"},
      {{"sync", "--api"}, "error: option needs an argument: -api\n"},
      {{"sync", "---api"}, "error: bad option syntax: ---api\n"},
      {{"sync", "--user-id", "x"},
       "error: option provided but not defined: -user-id\n"},
      {{"register", "--authorized-keys", "x"},
       "error: option provided but not defined: -authorized-keys\n"},
      // Command words are case-sensitive: SYNC is a (too short) user key.
      {{"SYNC"}, "error: user id must be exactly 8 characters\n"},
      // A first argument starting with "-" is a user key too.
      {{"--user-id", "ABCD1234"},
       "error: user id must be exactly 8 characters\n"},
      {{"register"}, "error: user id must be exactly 8 characters\n"},
      {{"register", "AB D1234"}, "error: user id must not contain whitespace\n"},
      // Parsing stops at the key, which is left over: no user key at all.
      {{"register", "--api", "http://127.0.0.1:9/", "ABCD1234"},
       "error: user id must be exactly 8 characters\n"},
      {{"register", "--name", "n", "ABCD1234"},
       "error: user id must be exactly 8 characters\n"},
      {{"register", "ABCD1234", "--user-id", "ABC"},
       "error: user id must be exactly 8 characters\n"},
  };
  for (const auto& c : cases) {
    auto r = runClient(c.args, env());
    EXPECT_EQ(r.exitStatus, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.wantErr) << c.args[0];
  }
}

TEST_F(CommandLineTest, SyncWithoutStateFileFailsBeforeAnyRequest) {
  auto r = runClient({"sync"}, env());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "error: open " + statePath() +
                       ": No such file or directory\n");

  // Words after the options are ignored; the given path is used as is.
  r = runClient({"sync", "--state", "s.json", "extra"}, env());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "error: open s.json: No such file or directory\n");
}

TEST_F(CommandLineTest, SyncReportsABadStateFileWithItsOwnText) {
  test::writeFile(statePath(), R"({"apiBaseURL":"  ","userKey":"ABCD1234",)"
                               R"("serverKey":"WXYZ5678"})");
  auto r = runClient({"sync"}, env());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "error: saved state is missing the API base URL\n");
}

} // namespace
} // namespace haldrin
