#include "options.h"

#include <gtest/gtest.h>

namespace haldrin {
namespace {

OptionSet syncOptions() {
  OptionSet set;
  set.define("api", "");
  set.define("state", "default-state");
  set.define("authorized-keys", "default-keys");
  return set;
}

TEST(OptionParserTest, ParsesValuesAndStopsWhereItShould) {
  struct Case {
    std::vector<std::string> args;
    std::string api, state;
  };
  const Case cases[] = {
      {{}, "", "default-state"},
      {{"--api", "u"}, "u", "default-state"},
      {{"-api=u"}, "u", "default-state"},
      {{"--api=u=v"}, "u=v", "default-state"},
      {{"--api="}, "", "default-state"},
      // A value taken from the next argument is taken whatever it is.
      {{"--api", "--state", "x"}, "--state", "default-state"},
      {{"--api", "-h"}, "-h", "default-state"},
      // Last value wins.
      {{"--api", "a", "-api", "b"}, "b", "default-state"},
      // Parsing stops at a non-option, "-", "", and after "--".
      {{"--state", "s.json", "extra", "--api", "x"}, "", "s.json"},
      {{"-", "--api", "x"}, "", "default-state"},
      {{"", "--api", "x"}, "", "default-state"},
      {{"--", "--api", "x"}, "", "default-state"},
      {{"--api", "a", "--", "--bogus"}, "a", "default-state"},
  };
  for (const auto& c : cases) {
    OptionSet set = syncOptions();
    auto result = set.parse(c.args);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(set.value("api"), c.api);
    EXPECT_EQ(set.value("state"), c.state);
    EXPECT_EQ(set.value("authorized-keys"), "default-keys");
  }
}

TEST(OptionParserTest, RejectsBadArgumentsWithTheirOwnErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string wantError;
  };
  const Case cases[] = {
      {{"--help"}, "help requested"},
      {{"-h"}, "help requested"},
      {{"--help=yes"}, "help requested"},
      {{"-help", "x"}, "help requested"},
      {{"--dry-run"}, "option provided but not defined: -dry-run"},
      {{"--dry-run=1"}, "option provided but not defined: -dry-run"},
      {{"--API", "x"}, "option provided but not defined: -API"},
      {{"--api"}, "option needs an argument: -api"},
      {{"--state", "s", "-api"}, "option needs an argument: -api"},
      {{"---api", "x"}, "bad option syntax: ---api"},
      {{"-=x"}, "bad option syntax: -=x"},
      {{"--=x"}, "bad option syntax: --=x"},
  };
  for (const auto& c : cases) {
    OptionSet set = syncOptions();
    auto result = set.parse(c.args);
    ASSERT_FALSE(result) << c.args.front();
    EXPECT_EQ(result.error().text(), c.wantError);
  }
}

} // namespace
} // namespace haldrin
