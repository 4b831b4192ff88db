#include "options.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace haldrin {
namespace {

OptionSet syncOptions() {
  OptionSet set;
  set.define("api", "");
  set.define("state", "default-state");
  set.define("authorized-keys", "default-keys");
  set.defineFlag("prune", false);
  set.defineFlag("verbose", true);
  return set;
}

TEST(OptionParserTest, ParsesValuesAndStopsWhereItShould) {
  struct Case {
    std::vector<std::string> args;
    std::string api, state;
    bool prune = false;  // defined with the default false
    bool verbose = true; // defined with the default true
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
      {{"--api", "--prune"}, "--prune", "default-state"},
      // Last value wins.
      {{"--api", "a", "-api", "b"}, "b", "default-state"},
      // Parsing stops at a non-option, "-", "", and after "--".
      {{"--state", "s.json", "extra", "--api", "x"}, "", "s.json"},
      {{"-", "--api", "x"}, "", "default-state"},
      {{"", "--api", "x"}, "", "default-state"},
      {{"--", "--api", "x"}, "", "default-state"},
      {{"--api", "a", "--", "--bogus"}, "a", "default-state"},
      // A boolean option alone is on, with one dash or two.
      {{"--prune"}, "", "default-state", true},
      {{"-prune"}, "", "default-state", true},
      // Every spelling of its value after "=".
      {{"--prune=true"}, "", "default-state", true},
      {{"--prune=TRUE"}, "", "default-state", true},
      {{"--prune=True"}, "", "default-state", true},
      {{"--prune=t"}, "", "default-state", true},
      {{"--prune=T"}, "", "default-state", true},
      {{"--prune=1"}, "", "default-state", true},
      {{"--verbose=false"}, "", "default-state", false, false},
      {{"--verbose=FALSE"}, "", "default-state", false, false},
      {{"--verbose=False"}, "", "default-state", false, false},
      {{"--verbose=f"}, "", "default-state", false, false},
      {{"--verbose=F"}, "", "default-state", false, false},
      {{"-verbose=0"}, "", "default-state", false, false},
      // It never takes the next argument, which ends the options when it is
      // not one itself.
      {{"--prune", "false", "--api", "x"}, "", "default-state", true},
      {{"--prune", "--api", "x"}, "x", "default-state", true},
      {{"--verbose=0", "--verbose"}, "", "default-state", false, true},
      // Last value wins.
      {{"--prune", "--prune=false"}, "", "default-state", false},
      {{"--prune=0", "-prune=1"}, "", "default-state", true},
  };
  for (const auto& c : cases) {
    OptionSet set = syncOptions();
    auto result = set.parse(c.args);
    ASSERT_TRUE(result) << result.error().text();
    const std::string args = ::testing::PrintToString(c.args);
    EXPECT_EQ(set.value("api"), c.api) << args;
    EXPECT_EQ(set.value("state"), c.state) << args;
    EXPECT_EQ(set.value("authorized-keys"), "default-keys") << args;
    EXPECT_EQ(set.flag("prune"), c.prune) << args;
    EXPECT_EQ(set.flag("verbose"), c.verbose) << args;
  }
}

TEST(OptionParserTest, TellsWhichOptionsTheCommandLineGave) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> given; // of api, state, authorized-keys,
                                    // prune, verbose
  };
  const Case cases[] = {
      {{}, {}},
      {{"--api", "u"}, {"api"}},
      // A value equal to the default, or empty, is given all the same.
      {{"--authorized-keys", "default-keys"}, {"authorized-keys"}},
      {{"--authorized-keys="}, {"authorized-keys"}},
      {{"-state=s", "--prune"}, {"state", "prune"}},
      // A flag turned off, or set to its default, was given too.
      {{"--prune=false"}, {"prune"}},
      {{"--verbose=true"}, {"verbose"}},
      // A value that looks like an option is a value, not that option.
      {{"--api", "--authorized-keys"}, {"api"}},
      // Nothing after the end of the options counts.
      {{"--prune", "extra", "--api", "x"}, {"prune"}},
      {{"--", "--authorized-keys", "k"}, {}},
      {{"--api", "a", "-api", "b"}, {"api"}},
  };
  for (const auto& c : cases) {
    OptionSet set = syncOptions();
    const std::string args = ::testing::PrintToString(c.args);
    for (const char* name :
         {"api", "state", "authorized-keys", "prune", "verbose"})
      EXPECT_FALSE(set.given(name)) << "before parsing: " << name;
    auto result = set.parse(c.args);
    ASSERT_TRUE(result) << result.error().text();
    for (const char* name :
         {"api", "state", "authorized-keys", "prune", "verbose"})
      EXPECT_EQ(set.given(name),
                std::ranges::find(c.given, name) != c.given.end())
          << args << " " << name;
    EXPECT_FALSE(set.given("force")) << args;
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
      {{"--force"}, "option provided but not defined: -force"},
      {{"--force=1"}, "option provided but not defined: -force"},
      {{"--API", "x"}, "option provided but not defined: -API"},
      {{"--api"}, "option needs an argument: -api"},
      {{"--state", "s", "-api"}, "option needs an argument: -api"},
      {{"---api", "x"}, "bad option syntax: ---api"},
      {{"-=x"}, "bad option syntax: -=x"},
      {{"--=x"}, "bad option syntax: --=x"},
      // Boolean options take only the twelve words; the value is shown as
      // given (the error printer escapes it).
      {{"--prune=yes"}, "invalid boolean value \"yes\" for -prune"},
      {{"--prune="}, "invalid boolean value \"\" for -prune"},
      {{"-prune=tRUE"}, "invalid boolean value \"tRUE\" for -prune"},
      {{"--prune= 1"}, "invalid boolean value \" 1\" for -prune"},
      {{"--verbose=\x1b[2J"},
       "invalid boolean value \"\x1b[2J\" for -verbose"},
      {{"--Prune"}, "option provided but not defined: -Prune"},
      {{"--prune", "--force"}, "option provided but not defined: -force"},
      {{"---prune"}, "bad option syntax: ---prune"},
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
