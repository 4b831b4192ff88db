#include "options.h"

#include <cassert>
#include <optional>

namespace haldrin {
namespace {

// The words a boolean option's "=VALUE" may be.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == word)
      return true;
  for (std::string_view word : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == word)
      return false;
  return std::nullopt;
}

} // namespace

void OptionSet::define(std::string name, std::string defaultValue) {
  options_.push_back({std::move(name), std::move(defaultValue)});
}

void OptionSet::defineFlag(std::string name, bool defaultValue) {
  options_.push_back(
      {.name = std::move(name), .value = {}, .isFlag = true, .on = defaultValue});
}

const OptionSet::Option* OptionSet::find(std::string_view name) const {
  for (const auto& option : options_)
    if (option.name == name)
      return &option;
  return nullptr;
}

OptionSet::Option* OptionSet::find(std::string_view name) {
  for (auto& option : options_)
    if (option.name == name)
      return &option;
  return nullptr;
}

const std::string& OptionSet::value(std::string_view name) const {
  const Option* option = find(name);
  assert(option != nullptr && !option->isFlag && "string option not defined");
  if (option != nullptr)
    return option->value;
  static const std::string empty;
  return empty;
}

bool OptionSet::flag(std::string_view name) const {
  const Option* option = find(name);
  assert(option != nullptr && option->isFlag && "boolean option not defined");
  return option != nullptr && option->on;
}

bool OptionSet::given(std::string_view name) const {
  const Option* option = find(name);
  return option != nullptr && option->given;
}

Status OptionSet::parse(const std::vector<std::string>& args) {
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-')
      return {};
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2)
        return {}; // "--" ends the options and is consumed
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad option syntax: " + arg);
    ++next;

    std::string_view inlineValue;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    Option* option = find(name);
    if (option == nullptr) {
      if (name == "h" || name == "help")
        return fail("help requested");
      return fail("option provided but not defined: -" + std::string(name));
    }
    option->given = true;
    if (option->isFlag) {
      // A flag never takes the next argument: "--prune extra" leaves
      // "extra" where it is, as the first argument that is no option.
      if (!hasValue) {
        option->on = true;
        continue;
      }
      const std::optional<bool> on = parseBool(inlineValue);
      if (!on)
        return fail("invalid boolean value \"" + std::string(inlineValue) +
                    "\" for -" + std::string(name));
      option->on = *on;
    } else if (hasValue) {
      option->value = inlineValue;
    } else if (next < args.size()) {
      option->value = args[next++];
    } else {
      return fail("option needs an argument: -" + std::string(name));
    }
  }
  return {};
}

} // namespace haldrin
