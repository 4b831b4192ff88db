// The command-line option parser that both commands use.
//
// Conventions: an option has one or two leading dashes; its value follows
// after "=" in the same argument or is the next argument, whatever that looks
// like. A boolean option (a flag) never takes the next argument: "-prune" or
// "--prune" alone sets it, "--prune=VALUE" sets it to VALUE, one of 1, t, T,
// true, TRUE, True (on) or 0, f, F, false, FALSE, False (off). Parsing stops
// without error at an empty argument, at "-" alone, at an argument not
// beginning with "-", and after "--" (which is consumed); what is left over
// is ignored. An option given twice takes its last value. The parser prints
// nothing: every problem is returned as an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace haldrin {

class OptionSet {
public:
  // Defines a string option. The default is its value until parsing sets it.
  void define(std::string name, std::string defaultValue);

  // Defines a boolean option. The default is its value until parsing sets
  // it.
  void defineFlag(std::string name, bool defaultValue);

  // Parses `args`. Errors:
  //  "help requested"                          for -h, --help, --help=x
  //  "option provided but not defined: -NAME"  for any other unknown name
  //  "option needs an argument: -NAME"         when nothing follows it
  //  "bad option syntax: ARG"                  for "---x", "-=x" and alike
  //  "invalid boolean value \"VALUE\" for -NAME" for a flag's "=VALUE" that
  //                                            is none of the words above
  //                                            (VALUE as given: the error
  //                                            printer escapes it)
  Status parse(const std::vector<std::string>& args);

  // The value of a defined string option. `name` must have been defined
  // with define().
  const std::string& value(std::string_view name) const;

  // The value of a defined boolean option. `name` must have been defined
  // with defineFlag().
  bool flag(std::string_view name) const;

  // Whether parsing set the option `name` (string or boolean), whatever
  // value it gave, even the default one ("--prune=false" was given too):
  // for a command whose meaning changes with an option's presence rather
  // than its value. False before parse() and for names never defined.
  bool given(std::string_view name) const;

private:
  struct Option {
    std::string name;
    std::string value;
    bool isFlag = false;
    bool on = false;
    bool given = false;
  };

  const Option* find(std::string_view name) const;
  Option* find(std::string_view name);

  std::vector<Option> options_;
};

} // namespace haldrin
