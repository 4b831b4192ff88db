/*
 * Checks how the answer of sshd -T becomes settings, and how an AuthorizedKeysFile entry becomes a
 * path. parseSshdSettings and expandAuthorizedKeysFile take plain strings and need no process.
 * readSshdSettings runs a program, so a shell script takes sshd's place, and its arguments, exit
 * status, stderr and time limit come into play. Failures are compared by their whole text, so
 * rewording a message means changing the tables here as well.
 */
#include "sshd_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace haldrin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The lines of a real `sshd -T` that matter here, among others.
const std::string kDebianDefaults =
    "port 22\n"
    "addressfamily any\n"
    "pubkeyauthentication yes\n"
    "strictmodes yes\n"
    "authorizedkeysfile .ssh/authorized_keys .ssh/authorized_keys2\n"
    "authorizedkeyscommand none\n"
    "pubkeyauthoptions none\n";

TEST(SshdConfigTest, ReadsTheSettingsThatDecideOnAKeyFile) {
  const auto settings = parseSshdSettings(kDebianDefaults);
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_TRUE(settings->pubkeyAuthentication);
  EXPECT_TRUE(settings->strictModes);
  EXPECT_THAT(settings->authorizedKeysFiles,
              ElementsAre(".ssh/authorized_keys", ".ssh/authorized_keys2"));

  // Three lines are enough: other keywords may be absent. The word none gives an empty list, not a
  // file called "none".
  const auto off = parseSshdSettings(
      "pubkeyauthentication no\nstrictmodes no\nauthorizedkeysfile none\n");
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(off->pubkeyAuthentication);
  EXPECT_FALSE(off->strictModes);
  EXPECT_TRUE(off->authorizedKeysFiles.empty());
}

TEST(SshdConfigTest, RefusesAnAnswerItCannotTrustWithoutQuotingIt) {
  struct Case {
    std::string output;
    std::string error;
  };
  // Missing lines are told by keyword: an empty answer lacks all three and is refused for
  // pubkeyauthentication. A repeated keyword is refused even though its first line was good.
  // Values are matched by case, so YES is not yes. The escape bytes in two of the inputs must not
  // show up in the error.
  const Case cases[] = {
      {"", "sshd -T: no pubkeyauthentication line"},
      {"pubkeyauthentication yes\nstrictmodes yes\n",
       "sshd -T: no authorizedkeysfile line"},
      {kDebianDefaults + "authorizedkeysfile /etc/\x1b[2Jevil\n",
       "sshd -T: authorizedkeysfile given twice"},
      {"pubkeyauthentication \x1b[31mmaybe\nstrictmodes yes\n"
       "authorizedkeysfile x\n",
       "sshd -T: pubkeyauthentication is neither yes nor no"},
      {"pubkeyauthentication yes\nstrictmodes YES\nauthorizedkeysfile x\n",
       "sshd -T: strictmodes is neither yes nor no"},
      // A keyword must be the whole first word.
      {"pubkeyauthenticationx yes\nstrictmodes yes\nauthorizedkeysfile x\n",
       "sshd -T: no pubkeyauthentication line"},
  };
  for (const Case& c : cases) {
    const auto settings = parseSshdSettings(c.output);
    ASSERT_FALSE(settings) << c.error;
    EXPECT_EQ(settings.error().text(), c.error);
  }
}

TEST(SshdConfigTest, ExpandsAuthorizedKeysFileAsSshdDoes) {
  struct Case {
    std::string entry;
    std::string want; // "!" + error text for a refused entry
  };
  // Escapes are replaced in one pass: "%%h" becomes a literal "%h", which is not read again as the
  // home directory. What is still relative then goes under the home, and the path is tidied as
  // text: "keys//./x/../alice" becomes "keys/alice". An unknown escape is refused, with a control
  // byte after the % shown as \x1b.
  const Case cases[] = {
      {".ssh/authorized_keys", "/home/alice/.ssh/authorized_keys"},
      {"%h/.ssh/authorized_keys", "/home/alice/.ssh/authorized_keys"},
      {"/etc/ssh/authorized_keys/%u", "/etc/ssh/authorized_keys/alice"},
      {"/etc/ssh/keys/%U", "/etc/ssh/keys/1001"},
      {"/etc/ssh/100%%/%u", "/etc/ssh/100%/alice"},
      {"%%h", "/home/alice/%h"},
      {"keys//./x/../%u", "/home/alice/keys/alice"},
      {"/etc/%x", "!unknown escape %x in AuthorizedKeysFile"},
      {"/etc/\x1b", "/etc/\x1b"},
      {"/etc/%\x1b", "!unknown escape %\\x1b in AuthorizedKeysFile"},
      {"/etc/%", "!% at the end of AuthorizedKeysFile"},
  };
  for (const Case& c : cases) {
    const auto file =
        expandAuthorizedKeysFile(c.entry, "alice", "/home/alice", 1001);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(file) << c.entry;
      EXPECT_EQ(file.error().text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(file) << c.entry << ": " << file.error().text();
      EXPECT_EQ(*file, c.want) << c.entry;
    }
  }
}

// readSshdSettings against stand-ins for sshd: scripts that answer as
// sshd would, or as a broken or hostile program might.
class SshdProgramTest : public test::TempDirTest {
protected:
  // Writes to the same path on each call, so a later script replaces the earlier one. The mode is
  // needed to execute it. EXPECT is used because ASSERT cannot return from a function that has a
  // result.
  std::string fakeSshd(const std::string& body) {
    const std::string file = path("sshd");
    test::writeFile(file, "#!/bin/sh\n" + body);
    EXPECT_EQ(::chmod(file.c_str(), 0755), 0);
    return file;
  }
};

TEST_F(SshdProgramTest, AsksWithTheAccountAndReadsTheAnswer) {
  // The arguments come back in the answer, so the test sees them.
  const std::string sshd = fakeSshd(
      "printf 'pubkeyauthentication yes\\nstrictmodes no\\n'\n"
      "printf 'authorizedkeysfile %s|%s|%s|%s\\n' \"$#\" \"$1\" \"$2\" "
      "\"$3\"\n");
  const auto settings = readSshdSettings(sshd, "alice", 10s);
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_FALSE(settings->strictModes);
  // The leading 3 is the script's "$#": the account and connection details travel as one argument
  // after -C. It holds no space, so the answer stays a single entry.
  EXPECT_THAT(settings->authorizedKeysFiles,
              ElementsAre("3|-T|-C|user=alice,host=localhost,addr=127.0.0.1"));
}

TEST_F(SshdProgramTest, ReportsAFailingOrHangingSshdBriefly) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string longLine(5000, 'z');
  // Only the first line of stderr is reported, with control bytes escaped: \033 comes out as \x1b.
  // The 5000 characters are cut to 192 plus the 8 of "...(cut)", 200 in all. With nothing on
  // stderr, the exit status or the signal is named instead. The exec makes the sleeping process
  // the very one that was started, with no shell waiting above it.
  const Case cases[] = {
      {"echo 'Missing privilege separation directory: /run/sshd' >&2\n"
       "echo second line >&2; exit 255\n",
       "sshd -T failed: Missing privilege separation directory: /run/sshd"},
      {"printf '\\033]0;owned\\007bad\\n' >&2; exit 1\n",
       "sshd -T failed: \\x1b]0;owned\\x07bad"},
      {"echo " + longLine + " >&2; exit 1\n",
       "sshd -T failed: " + longLine.substr(0, 192) + "...(cut)"},
      {"exit 1\n", "sshd -T failed: status 1"},
      {"kill -KILL $$\n", "sshd -T failed: signal 9"},
      {"exec sleep 60\n", "sshd -T took too long"},
  };
  for (const Case& c : cases) {
    const auto settings = readSshdSettings(fakeSshd(c.body), "alice", 500ms);
    ASSERT_FALSE(settings) << c.error;
    EXPECT_EQ(settings.error().text(), c.error);
  }
}

} // namespace
} // namespace haldrin
