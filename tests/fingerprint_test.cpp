#include "fingerprint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_lines.h"
#include "process_util.h"
#include "test_util.h"

namespace haldrin {
namespace {

using test::base64;
using test::ed25519Line;
using test::keyLine;
using test::sshString;

const std::string kEd25519 = ed25519Line('\x42', "alice@laptop");
const std::string kSecurityKey =
    keyLine("sk-ssh-ed25519@openssh.com", {std::string(32, '\x17'), "ssh:"},
            "bob@yubikey");

TEST(FingerprintTest, ReadsKeysAfterOptionsAsSshdDoes) {
  auto plain = parsePublicKeyLine(kEd25519);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->type, "ssh-ed25519");
  EXPECT_EQ(plain->comment, "alice@laptop");
  // 32 digest bytes are 43 base64 characters without the padding.
  ASSERT_EQ(plain->fingerprint.size(), std::string("SHA256:").size() + 43);
  EXPECT_EQ(plain->fingerprint.rfind("SHA256:", 0), 0u);

  const std::string withOptions[] = {
      "no-pty " + kEd25519,
      "\t  from=\"10.0.0.1\",no-agent-forwarding\t" + kEd25519,
      "command=\"echo a b\" " + kEd25519,
      "command=\"echo \\\" still quoted\",no-pty " + kEd25519,
      // A first word that is a key type but not a key is an option too.
      "ssh-ed25519 " + kEd25519,
  };
  for (const auto& line : withOptions) {
    auto key = parsePublicKeyLine(line);
    ASSERT_TRUE(key.has_value()) << line;
    EXPECT_EQ(key->fingerprint, plain->fingerprint) << line;
    EXPECT_EQ(key->comment, "alice@laptop") << line;
  }
  auto sk = parsePublicKeyLine(kSecurityKey);
  ASSERT_TRUE(sk.has_value());
  EXPECT_NE(sk->fingerprint, plain->fingerprint);
}

TEST(FingerprintTest, RefusesLinesThatHoldNoKey) {
  std::string blob = sshString("ssh-ed25519") + sshString(std::string(32, 'x'));
  const std::string lines[] = {
      "",
      "# ssh-ed25519 " + base64(blob),
      "ssh-ed25519",
      "ssh-ed25519 not*base64",
      "ssh-ed25519 " + base64(blob).substr(1),
      // The blob names another type than the line.
      "ssh-rsa " + base64(blob),
      "ssh-foo " + base64(sshString("ssh-foo") + sshString("x")),
      // A quoted option that never ends swallows the key.
      "command=\"echo " + kEd25519,
      "no-pty,command=\"x\\\" " + kEd25519,
      "no-pty" + kEd25519,
  };
  for (const auto& line : lines) {
    EXPECT_FALSE(parsePublicKeyLine(line).has_value()) << line;
  }
}

TEST(FingerprintTest, DescribesLinesSafelyForATerminal) {
  auto key = parsePublicKeyLine(kEd25519);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(describeKeyLine(kEd25519),
            "ssh-ed25519 " + key->fingerprint + " alice@laptop");
  auto bare = ed25519Line('\x42');
  EXPECT_EQ(describeKeyLine(bare), "ssh-ed25519 " + key->fingerprint);
  EXPECT_EQ(describeKeyLine(bare + " evil\x1b[2Jcomment"),
            "ssh-ed25519 " + key->fingerprint + " evil\\x1b[2Jcomment");
  // A CSI of one character, and a comment that turns itself around to pass
  // for another name.
  EXPECT_EQ(describeKeyLine(bare + " \xc2\x9b" "2J\xe2\x80\xae" "bob@laptop"),
            "ssh-ed25519 " + key->fingerprint +
                " \\xc2\\x9b2J\\xe2\\x80\\xaebob@laptop");
  auto longComment = describeKeyLine(bare + " " + std::string(5000, 'c'));
  EXPECT_LE(longComment.size(), bare.size() + 200);

  std::string notAKey = "from=\"x\" ssh-ed25519 AAAA\x07" + std::string(80, 'z');
  auto shown = describeKeyLine(notAKey);
  EXPECT_EQ(shown, "from=\"x\" ssh-ed25519 AAAA\\x07" + std::string(34, 'z'));
  EXPECT_EQ(describeKeyLine("from=\"\xe2\x81\xa6x\" \xc2\x9d" "0;t"),
            "from=\"\\xe2\\x81\\xa6x\" \\xc2\\x9d0;t");
}

// The ledger's digest of a line: SHA-256 of the bytes as they are (known
// values from Python's hashlib), 43 characters whatever the line's length.
TEST(FingerprintTest, DigestsALineAsUnpaddedBase64OfItsSha256) {
  struct Case {
    std::string line;
    std::string digest;
  };
  const Case cases[] = {
      {"", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"},
      {"abc", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0"},
      {"ssh-ed25519 AAAA a@x", "9KU1wdkseDnsuUIxaxMoFJuEZr+rHBLb7A83o4+EFQ8"},
      {"x\xff\n", "LBlOzz7iNVbqB53e2TpvZJa4AK3haT3qbcJa6c7CvnY"},
      {std::string(std::size_t{12} << 20, '<'),
       "VkmsNSV3it6jyOeUNBi5r1wMULmbRFqyZZq6dCVHwvs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lineDigest(c.line), c.digest) << c.line.substr(0, 20);
    EXPECT_EQ(lineDigest(c.line).size(), 43u);
  }
}

// ssh-keygen is the reference: the fingerprints people compare with.
class FingerprintKeygenTest : public test::TempDirTest {
protected:
  // What `ssh-keygen -lf` prints for a file holding `line`, as
  // "SHA256:... COMMENT"; the bit count and the "(TYPE)" that frame it are
  // taken off.
  std::string keygenFingerprint(const std::string& line) {
    auto file = path("line.pub");
    test::writeFile(file, line + "\n");
    auto run = test::runProgram("/usr/bin/ssh-keygen", {"-E", "sha256", "-lf", file});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    auto text = run.out;
    auto start = text.find(' ');
    auto end = text.rfind(" (");
    if (start == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << "unexpected ssh-keygen output: " << text;
      return "";
    }
    return text.substr(start + 1, end - start - 1);
  }

  std::string generated(const std::string& type, const std::string& bits) {
    auto file = path("key-" + type);
    std::vector<std::string> args = {"-q", "-t", type, "-N", "", "-C",
                                     type + "@test", "-f", file};
    if (!bits.empty()) {
      args.insert(args.end(), {"-b", bits});
    }
    auto run = test::runProgram("/usr/bin/ssh-keygen", args);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    auto text = test::readFile(file + ".pub");
    while (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    return text;
  }
};

TEST_F(FingerprintKeygenTest, AgreesWithSshKeygen) {
  std::vector<std::string> lines = {
      generated("ed25519", ""),
      generated("ecdsa", "384"),
      generated("rsa", "2048"),
      kSecurityKey,
  };
  lines.push_back("command=\"echo a b\",no-pty " + lines[0]);
  for (const auto& line : lines) {
    auto key = parsePublicKeyLine(line);
    ASSERT_TRUE(key.has_value()) << line;
    EXPECT_EQ(key->fingerprint + " " + key->comment, keygenFingerprint(line))
        << line;
    EXPECT_EQ(describeKeyLine(line),
              key->type + " " + keygenFingerprint(line));
  }
}

} // namespace
} // namespace haldrin
