// What a keys answer means by the JSON library alone, for checking the keys
// decoder against it: the unit tests and the fuzzer ask this one function.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace haldrin {

// The keys the JSON library reads from the first value of `body`, ignoring
// whatever follows it as the decoder does: the list for an array of strings
// and nulls (null as ""), an empty list for null; nullopt for anything else,
// invalid or cut-off JSON included.
inline std::optional<std::vector<std::string>> referenceKeys(
    std::string_view body) {
  nlohmann::json value;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(
      value, /*allow_exceptions_=*/false);
  if (!nlohmann::json::sax_parse(body.begin(), body.end(), &builder,
                                 nlohmann::json::input_format_t::json,
                                 /*strict=*/false) ||
      builder.is_errored())
    return std::nullopt;
  if (!(value.is_null() || value.is_array()))
    return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& element : value) {
    if (element.is_null())
      keys.emplace_back();
    else if (element.is_string())
      keys.push_back(element.get<std::string>());
    else
      return std::nullopt;
  }
  return keys;
}

} // namespace haldrin
