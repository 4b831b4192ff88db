// The program's command line as users meet it: dispatch, usage, option
// errors and the error line, run as a separate process.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_client.h"
#include "client_home.h"
#include "process_util.h"
#include "test_names.h"
#include "test_util.h"

namespace haldrin {
namespace {

const char* const kUsage =
    "Usage:\n"
    "  haldrin-client register <user-id> [--api URL] [--name NAME] [--state PATH]\n"
    "  haldrin-client <user-id> [--api URL] [--name NAME] [--state PATH]\n"
    "  haldrin-client sync [--api URL] [--state PATH] [--authorized-keys PATH]\n";
// help's usage lines: the same, sync's with the switches it alone takes.
const char* const kHelpUsage =
    "Usage:\n"
    "  haldrin-client register <user-id> [--api URL] [--name NAME] [--state PATH]\n"
    "  haldrin-client register --user-id-file PATH|- [--api URL] [--name NAME]\n"
    "                          [--state PATH]\n"
    "  haldrin-client <user-id> [--api URL] [--name NAME] [--state PATH]\n"
    "  haldrin-client sync [--api URL] [--state PATH] [--authorized-keys PATH]\n"
    "                      [--prune] [--verbose] [--dry-run]\n"
    "                      [--publish [--publish-dir DIR]]\n";

class CommandLineTest : public test::ClientHomeTest {
protected:
  RunOptions env() const {
    RunOptions o = ClientHomeTest::env();
    // Nothing here may reach a network: any attempt fails fast.
    o.env["HTTPS_PROXY"] = "http://127.0.0.1:9";
    o.env["HTTP_PROXY"] = "http://127.0.0.1:9";
    return o;
  }
};

TEST_F(CommandLineTest, NoArgumentsAndNoStateFilePrintsUsage) {
  auto r = runClient({}, env());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsage);
}

TEST_F(CommandLineTest, HelpAndVersionWordsAnswerOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string wantOutStart; // standard output starts with it
  };
  // The version, from the User-Agent that both commands send.
  const std::string version =
      "haldrin-client " +
      userAgent().substr(std::string("haldrin-client/").size()) + "\n";
  const Case cases[] = {
      {{"help"}, "Usage:\n"},
      {{"-h"}, "Usage:\n"},
      {{"-help"}, "Usage:\n"},
      {{"--help"}, "Usage:\n"},
      // Only the first argument counts; what follows is ignored.
      {{"--help", "sync"}, "Usage:\n"},
      {{"version"}, version},
      {{"--version"}, version},
  };
  for (const auto& c : cases) {
    const auto r = runClient(c.args, env());
    EXPECT_EQ(r.exitStatus, 0) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_THAT(r.out, ::testing::StartsWith(c.wantOutStart)) << c.args[0];
    EXPECT_EQ(test::firstUnprintable(r.out.substr(0, r.out.find('\n'))),
              std::string::npos);
    if (c.wantOutStart == version) {
      EXPECT_EQ(r.out, version) << c.args[0];
      continue;
    }
    // The usage lines, sync's with its switches, the check command, every
    // option, the manual page.
    EXPECT_THAT(r.out, ::testing::StartsWith(kHelpUsage));
    for (const char* part :
         {"  haldrin-client check [--api URL] [--state PATH] "
          "[--authorized-keys PATH]\n"
          "                       [--publish-dir DIR] [--json]\n",
          "\n  check ", "\n  --api URL ", "\n  --name NAME ",
          "\n  --state PATH ", "\n  --user-id KEY ",
          "\n  --user-id-file PATH ",
          "\n  --authorized-keys PATH ", "\n  --prune ", "\n  --verbose ",
          "\n  --dry-run ",
          "\n  --publish ", "\n  --publish-dir DIR ", "\n  --json ",
          "man haldrin-client\n"})
      EXPECT_THAT(r.out, ::testing::HasSubstr(part)) << c.args[0];
    for (std::size_t at = 0, end; at < r.out.size(); at = end + 1) {
      end = r.out.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "the help ends with a line feed";
      EXPECT_LE(end - at, 80u) << r.out.substr(at, end - at);
    }
  }
}

TEST_F(CommandLineTest, EightByteFirstArgumentsAreStillUserKeys) {
  // Words that look like help or version but are 8 bytes long: register
  // is tried with them as the user key, and reaches for the service.
  for (const std::string word : {"-version", "--helpme", "-h=hhhhh"}) {
    const auto r = runClient({word, "--api", "http://127.0.0.1:9/"}, env());
    EXPECT_EQ(r.exitStatus, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_THAT(r.err, ::testing::StartsWith(
                           "error: Post \"http://127.0.0.1:9/api/Sync/servers\": "))
        << word;
  }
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
      {{"check", "--help"}, "error: help requested\n"},
      {{"check", "--name", "x"},
       "error: option provided but not defined: -name\n"},
      // A switch: no value taken from the next argument, and an error line
      // rather than a document when its value is wrong.
      {{"check", "--json=maybe"},
       "error: invalid boolean value \"maybe\" for -json\n"},
      {{"check", "--json", "--name", "x"},
       "error: option provided but not defined: -name\n"},
      {{"sync", "--json"}, "error: option provided but not defined: -json\n"},
      {{"sync", "--force"},
       "error: option provided but not defined: -force\n"},
      {{"check", "--dry-run"},
       "error: option provided but not defined: -dry-run\n"},
      {{"sync", "--api"}, "error: option needs an argument: -api\n"},
      {{"sync", "---api"}, "error: bad option syntax: ---api\n"},
      {{"sync", "--user-id", "x"},
       "error: option provided but not defined: -user-id\n"},
      {{"register", "--authorized-keys", "x"},
       "error: option provided but not defined: -authorized-keys\n"},
      {{"sync", "--prune=yes"},
       "error: invalid boolean value \"yes\" for -prune\n"},
      {{"sync", "--verbose=\x1b[31m\xff"},
       "error: invalid boolean value \"\\x1b[31m\\xff\" for -verbose\n"},
      {{"register", "--prune"},
       "error: option provided but not defined: -prune\n"},
      // The list's options only mean something together, and --prune only
      // with a merged file to prune.
      {{"sync", "--publish-dir", "/srv/keys"},
       "error: option -publish-dir needs -publish\n"},
      {{"sync", "--publish=false", "--publish-dir=/srv/keys"},
       "error: option -publish-dir needs -publish\n"},
      {{"sync", "--publish", "--prune"},
       "error: option -prune needs -authorized-keys when -publish is given\n"},
      {{"sync", "--prune", "--publish=true", "--verbose"},
       "error: option -prune needs -authorized-keys when -publish is given\n"},
      {{"register", "--publish-dir", "x"},
       "error: option provided but not defined: -publish-dir\n"},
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

TEST_F(CommandLineTest, ErrorLinesArePrintableShortAndKeepSecrets) {
  // Secrets in the state file, the base URL and the proxy, written the ways
  // that used to show them: a JSON error that quoted the file, passwords
  // with the bytes that end an authority, libcurl quoting a proxy URL.
  const std::string pw = "Hunter2pw";
  const std::string user = kUserKey;
  const std::string server = kServerKey;
  const std::string keys = R"(,"userKey":")" + user +
                           R"(","serverKey":")" + server + R"("})";
  struct Case {
    std::string name;
    std::string state; // the state file at the default path, when not empty
    std::vector<std::string> args;
    std::map<std::string, std::string> env; // on top of env()
    std::string wantPart;
  };
  const Case cases[] = {
      {"state file with a line break in the base URL",
       R"({"apiBaseURL":"https://alice:)" + pw + "\n" + R"(@h/")" + keys,
       {"sync"},
       {},
       "error: parse error at line 2, column 0: syntax error while parsing "
       "value - invalid string: control character U+000A (LF) must be "
       "escaped to \\u000A or \\n\n"},
      {"state file with a byte that is not UTF-8 in a key",
       R"({"apiBaseURL":"https://alice:)" + pw + R"(@h/","userKey":")" + user +
           "\xff\x1b[2J\"}",
       {"sync"},
       {},
       "error: parse error at line 1, column 63: syntax error while parsing "
       "value - invalid string: ill-formed UTF-8 byte\n"},
      {"state file with an unquoted key",
       R"({"apiBaseURL":"https://alice:)" + pw + R"(@h/","userKey":)" + user +
           "}",
       {"sync"},
       {},
       "error: parse error at line 1, column 54: syntax error while parsing "
       "value - invalid literal\n"},
      {"password with '/' in the saved base URL",
       R"({"apiBaseURL":"http://alice:Hun/ter2pw@127.0.0.1:9/")" + keys,
       {"sync"},
       {},
       "error: parse \"http://alice:***@127.0.0.1:9/\": invalid URL at offset "
       "16\n"},
      {"password with '#' in the saved base URL",
       R"({"apiBaseURL":"http://alice:Hun#ter2pw@127.0.0.1:9/")" + keys,
       {"sync"},
       {},
       "error: parse \"http://alice:***@127.0.0.1:9/\": invalid URL at offset "},
      {"password with '/' in --api",
       "",
       {"register", user, "--api", "http://alice:Hun/ter2pw@127.0.0.1:9/"},
       {},
       "error: parse \"http://alice:***@127.0.0.1:9/\": invalid URL at offset "
       "16\n"},
      {"password with '?' in --api",
       "",
       {"register", user, "--api", "http://alice:Hun?ter2pw@127.0.0.1:9/"},
       {},
       "error: parse \"http://alice:***@127.0.0.1:9/\": invalid URL at offset "},
      {"password with '@' in --api",
       "",
       {"register", user, "--api", "http://alice:Hun@ter2pw@127.0.0.1:9/"},
       {},
       "\"http://alice:***@127.0.0.1:9/"},
      {"password with ':' in --api",
       "",
       {"register", user, "--api", "http://alice:Hun:ter2pw@127.0.0.1:9/"},
       {},
       "error: Post \"http://alice:***@127.0.0.1:9/api/Sync/servers\": "},
      {"proxy URL that libcurl cannot parse",
       R"({"apiBaseURL":"https://127.0.0.1:9/")" + keys,
       {"sync"},
       {{"HTTPS_PROXY", "http://proxyuser:Hun ter2pw@[::1"}},
       "Unsupported proxy syntax in 'http://proxyuser:***@[::1'\n"},
      {"proxy URL with a '/' in its password",
       R"({"apiBaseURL":"http://127.0.0.1:9/")" + keys,
       {"sync"},
       {{"HTTP_PROXY", "socks9://proxyuser:Hun/ter2pw@127.0.0.1:9"}},
       "Unsupported proxy syntax in 'socks9://proxyuser:***@127.0.0.1:9'\n"},
      {"proxy URL with a scheme libcurl does not know",
       R"({"apiBaseURL":"http://127.0.0.1:9/")" + keys,
       {"sync"},
       {{"HTTP_PROXY", "socks9://proxyuser:Hunter2pw@127.0.0.1:9"}},
       "Unsupported proxy scheme for 'socks9://proxyuser:***@127.0.0.1:9'\n"},
      {"proxy written as user, password and host",
       R"({"apiBaseURL":"http://127.0.0.1:9/")" + keys,
       {"sync"},
       {{"HTTP_PROXY", "proxyuser:Hun ter2pw@127.0.0.1:9"}},
       "Unsupported proxy syntax in 'proxyuser:***@127.0.0.1:9'\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(statePath());
    if (!c.state.empty())
      test::writeFile(statePath(), c.state);
    RunOptions o = env();
    for (const auto& [name, value] : c.env)
      o.env[name] = value;
    const auto r = runClient(c.args, o);
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_THAT(r.err, ::testing::StartsWith("error: ")) << c.name;
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.wantPart)) << c.name;
    EXPECT_LT(r.err.size(), 1024u) << c.name;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name;
    EXPECT_TRUE(r.err.ends_with("\n")) << c.name;
    EXPECT_EQ(test::firstUnprintable(r.err), std::string::npos)
        << c.name << ": " << r.err;
    for (const std::string& secret : {pw, std::string("ter2pw"), user, server})
      EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr(secret)))
          << c.name;
  }
}

} // namespace
} // namespace haldrin
