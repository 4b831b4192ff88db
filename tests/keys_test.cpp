/*
 * Holds the key rules to exact results from both ends: validateKey is run over a table of inputs
 * with the full error text for each, and what generateKey makes is put through that same
 * validateKey and through an alphabet spelled out in the test. The tests share no state and may
 * run in any order.
 */
#include "keys.h"

#include <gtest/gtest.h>
#include <set>

namespace haldrin {
namespace {

TEST(KeyRulesTest, ValidatesLengthInBytesThenWhitespace) {
  struct Case {
    std::string value;
    std::string wantError; // empty: valid
  };
  // Some literals are split after a hex escape because the digits behind it would otherwise be
  // read as part of the escape. The NUL case passes its length, 8, since a plain literal would end
  // at the NUL and leave only 4 bytes.
  const Case cases[] = {
      {"ABCD1234", ""},
      {"", "user id must be exactly 8 characters"},
      {"ABC1234", "user id must be exactly 8 characters"},
      {"ABCD12345", "user id must be exactly 8 characters"},
      // Length comes first, even with white space inside.
      {"AB D123", "user id must be exactly 8 characters"},
      {"ABC 12345", "user id must be exactly 8 characters"},
      {"ABC 1234", "user id must not contain whitespace"},
      {"ABCD 234", "user id must not contain whitespace"},
      {"ABCD\t234", "user id must not contain whitespace"},
      {"ABCD\n234", "user id must not contain whitespace"},
      {"ABCD\r234", "user id must not contain whitespace"},
      // Only those four are refused.
      {"ABCD\f234", ""},
      {"ABCD\v234", ""},
      {"ABCD\xc2\xa0" "23", ""},
      {"ABCD\xff\xfe" "23", ""},
      {std::string("ABCD\0" "234", 8), ""},
      // Four 2-byte characters are 8 bytes; eight are 16.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "user id must be exactly 8 characters"},
  };
  for (const auto& c : cases) {
    auto result = validateKey(c.value, "user id");
    if (c.wantError.empty()) {
      EXPECT_TRUE(result) << c.value << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result) << c.value;
      EXPECT_EQ(result.error().text(), c.wantError) << c.value;
      EXPECT_EQ(result.error().cause(), nullptr);
    }
  }
}

TEST(KeyRulesTest, LabelLeadsTheError) {
  auto result = validateKey("short", "saved server key");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "saved server key must be exactly 8 characters");
}

TEST(KeyRulesTest, GeneratedKeysUseTheAlphabetAndPassValidation) {
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::set<char> seen;
  std::set<std::string> keys;
  for (int i = 0; i < 2000; ++i) {
    auto key = generateKey(8);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 8u);
    EXPECT_TRUE(validateKey(*key, "server key"));
    for (char c : *key) {
      EXPECT_NE(alphabet.find(c), std::string::npos) << c;
      seen.insert(c);
    }
    keys.insert(*key);
  }
  // 16000 draws from 32 characters: missing one would take a broken mapping.
  EXPECT_EQ(seen.size(), alphabet.size());
  // 8 characters from 32 give 2^40 possible keys, so among 2000 even draws, some two million
  // pairs, a repeat has a chance of about two in a million.
  EXPECT_EQ(keys.size(), 2000u);
}

} // namespace
} // namespace haldrin
