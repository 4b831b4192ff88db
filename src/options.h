// The command-line option parser that both commands use.
//
// Conventions: an option has one or two leading dashes; its value follows
// after "=" in the same argument or is the next argument, whatever that looks
// like. Parsing stops without error at an empty argument, at "-" alone, at an
// argument not beginning with "-", and after "--" (which is consumed); what
// is left over is ignored. An option given twice takes its last value. The
// parser prints nothing: every problem is returned as an error.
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

  // Parses `args`. Errors:
  //  "help requested"                          for -h, --help, --help=x
  //  "option provided but not defined: -NAME"  for any other unknown name
  //  "option needs an argument: -NAME"         when nothing follows it
  //  "bad option syntax: ARG"                  for "---x", "-=x" and alike
  Status parse(const std::vector<std::string>& args);

  // The value of a defined option. `name` must have been defined.
  const std::string& value(std::string_view name) const;

private:
  struct Option {
    std::string name;
    std::string value;
  };

  Option* find(std::string_view name);

  std::vector<Option> options_;
};

} // namespace haldrin
