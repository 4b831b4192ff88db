#include "ledger.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "atomic_file.h"
#include "file_io.h"
#include "path.h"
#include "text.h"

namespace haldrin {
namespace {

using nlohmann::json;

constexpr std::int64_t kVersion = 1;

bool isCleanLine(std::string_view line) {
  return !line.empty() && trimSpace(line).size() == line.size() &&
         line.find('\n') == std::string_view::npos &&
         line.find('\r') == std::string_view::npos;
}

bool isCleanAbsolutePath(std::string_view path) {
  return !path.empty() && path.front() == '/' && cleanPath(path) == path;
}

std::string inQuotes(std::string_view text) { return "\"" + excerpt(text) + "\""; }

// The lines of one path, checked.
Result<LineList> readLines(const std::string& path, const json& lines) {
  if (!lines.is_array())
    return fail("the lines of " + inQuotes(path) + " are not an array");
  LineList out;
  out.reserve(lines.size());
  std::set<std::string_view> seen;
  for (const json& line : lines) {
    if (!line.is_string())
      return fail("a line of " + inQuotes(path) + " is not a string");
    const std::string& text = line.get_ref<const std::string&>();
    if (!isCleanLine(text))
      return fail("a line of " + inQuotes(path) +
                  " is blank, padded or holds a line break");
    if (!seen.insert(text).second)
      return fail("a line of " + inQuotes(path) + " appears twice");
    out.push_back(text);
  }
  return out;
}

// A parse error of the JSON reader, without its excerpt of the text.
Error syntaxError(const json::parse_error& e) {
  return Error(jsonReaderMessage(e.what(), "", LastRead::Omit));
}

// The document, or the first fault: a syntax error, or a name repeated in
// one object (which the reader would otherwise settle silently by keeping
// the last, letting a damaged file hide a list behind another).
Result<json> parseJson(std::string_view text) {
  std::vector<std::set<std::string>> names;
  std::optional<std::string> repeated;
  const json::parser_callback_t check = [&](int, json::parse_event_t event,
                                            json& parsed) {
    switch (event) {
    case json::parse_event_t::object_start:
      names.emplace_back();
      break;
    case json::parse_event_t::object_end:
      names.pop_back();
      break;
    case json::parse_event_t::key:
      if (!repeated && !names.empty() &&
          !names.back().insert(parsed.get<std::string>()).second)
        repeated = parsed.get<std::string>();
      break;
    default:
      break;
    }
    return true;
  };
  // The reader reports a syntax error by an exception, caught right here.
  try {
    json doc = json::parse(text.begin(), text.end(), check);
    if (repeated)
      return fail("name " + inQuotes(*repeated) + " appears twice in an object");
    return doc;
  } catch (const json::parse_error& e) {
    return fail(syntaxError(e));
  }
}

} // namespace

std::string ledgerPathFor(std::string_view statePath) {
  return std::string(statePath) + ".ledger";
}

std::string serializeLedger(const Ledger& ledger) {
  std::string out = "{\n  \"version\": " + std::to_string(kVersion) +
                    ",\n  \"files\": {";
  bool firstPath = true;
  for (const auto& [path, lines] : ledger.files) {
    if (lines.empty())
      continue;
    out += firstPath ? "\n" : ",\n";
    firstPath = false;
    out += "    " + jsonQuote(path) + ": [\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out += "      " + jsonQuote(lines[i]);
      out += i + 1 < lines.size() ? ",\n" : "\n";
    }
    out += "    ]";
  }
  out += firstPath ? "}\n}\n" : "\n  }\n}\n";
  return out;
}

Result<Ledger> parseLedger(std::string_view text) {
  TRY_ASSIGN(const json doc, parseJson(text));
  if (!doc.is_object())
    return fail("the ledger is not an object");
  for (const auto& [name, value] : doc.items())
    if (name != "version" && name != "files")
      return fail("unknown field " + inQuotes(name));
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != kVersion)
    return fail("unsupported version");
  const auto files = doc.find("files");
  if (files == doc.end())
    return fail("missing \"files\"");
  if (!files->is_object())
    return fail("\"files\" is not an object");

  Ledger ledger;
  for (const auto& [path, lines] : files->items()) {
    if (!isCleanAbsolutePath(path))
      return fail("path " + inQuotes(path) + " is not absolute and clean");
    TRY_ASSIGN(LineList list, readLines(path, lines));
    ledger.files.emplace(path, std::move(list));
  }
  return ledger;
}

Result<Ledger> loadLedger(const std::string& path) {
  Result<FileText> file = readFile(path);
  if (!file) {
    if (file.error().sysErrno() == ENOENT)
      return Ledger{};
    return fail(std::move(file.error()));
  }
  Result<Ledger> ledger = parseLedger(file->text);
  if (!ledger)
    return fail(Error::wrap(path + ": broken ledger: ",
                            std::move(ledger.error())));
  return ledger;
}

Status saveLedger(const std::string& path, const Ledger& ledger) {
  const std::string content = serializeLedger(ledger);
  return replaceFileAtomically({.path = path,
                                .prefix = ".ledger.",
                                .content = content,
                                .mode = 0600,
                                .owner = std::nullopt});
}

} // namespace haldrin
