#include "options.h"

#include <cassert>

namespace haldrin {

void OptionSet::define(std::string name, std::string defaultValue) {
  options_.push_back({std::move(name), std::move(defaultValue)});
}

OptionSet::Option* OptionSet::find(std::string_view name) {
  for (auto& option : options_)
    if (option.name == name)
      return &option;
  return nullptr;
}

const std::string& OptionSet::value(std::string_view name) const {
  for (const auto& option : options_)
    if (option.name == name)
      return option.value;
  assert(false && "option not defined");
  static const std::string empty;
  return empty;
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
    if (hasValue) {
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
