// The option parser on arbitrary argument vectors (arguments separated by
// NUL bytes in the input). Whatever it is given, it either fails with one of
// its five errors or leaves every option at its default or at a value that
// one of the arguments supplied, and a boolean option on only when an
// argument named it.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "options.h"

using namespace haldrin;
using namespace haldrin::fuzz;

namespace {

const char* const kNames[] = {"api", "state", "authorized-keys", "name",
                              "user-id"};
const char* const kDefaults[] = {"", "/default/state.json",
                                 "/default/authorized_keys", "host", ""};

bool suppliedBy(const std::vector<std::string>& args, const std::string& v) {
  for (const std::string& arg : args) {
    if (arg == v)
      return true;
    const std::size_t eq = arg.find('=');
    if (eq != std::string::npos && arg.substr(eq + 1) == v)
      return true;
  }
  return false;
}

bool knownError(const std::string& text) {
  for (const char* prefix :
       {"help requested", "option provided but not defined: -",
        "option needs an argument: -", "bad option syntax: ",
        "invalid boolean value \""})
    if (text.starts_with(prefix))
      return true;
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::vector<std::string> args;
  if (size > 0)
    args = splitAt(asText(data, size), '\0');

  OptionSet options;
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    options.define(kNames[i], kDefaults[i]);
  options.defineFlag("prune", false);
  const Status parsed = options.parse(args);
  if (!parsed) {
    check(knownError(parsed.error().text()), "unexpected parse error",
          parsed.error().text());
    return 0;
  }
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    const std::string& value = options.value(kNames[i]);
    check(value == kDefaults[i] || suppliedBy(args, value),
          "option value that no argument supplied", value);
  }
  if (options.flag("prune")) {
    bool named = false;
    for (const std::string& arg : args)
      named = named || arg.starts_with("-prune") || arg.starts_with("--prune");
    check(named, "boolean option on without an argument naming it", "");
  }
  return 0;
}
