#include "ledger.h"

#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

#include "atomic_file.h"
#include "fingerprint.h"
#include "keys_decoder.h"
#include "path.h"
#include "text.h"

namespace haldrin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The top object, "files", an entry of it, its digests. Version 1 went one
// level less deep (the top object, "files", a path's lines).
constexpr std::size_t kMaxDepth = 4;

// What one digest line costs in serializeLedger's text: eight spaces of
// indent, the quoted digest, a comma and a line feed.
constexpr std::size_t kDigestLineBytes = 8 + 2 + kLineDigestSize + 2;

// A ledger that is deleted is written anew by the next run with what that
// run adds alone: at most every key of one answer, for one path (at most
// PATH_MAX bytes, six to each byte at worst once escaped), within the
// braces, names and indent around them. That must fit, or deleting the
// ledger would not be a way on: 55,000,000 bytes and some 25 KiB, against
// 67,108,864.
constexpr std::size_t kFrameBytes = 1024;
static_assert(KeysDecoder::kMaxAnswerKeys * kDigestLineBytes +
                  6 * std::size_t{PATH_MAX} + kFrameBytes <=
              kMaxLedgerBytes);

constexpr std::string_view kBase64Digits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each base64 digit, -1 for other bytes: a ledger can hold a
// million digests, each looked at digit by digit.
constexpr std::array<signed char, 256> kBase64Values = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kBase64Digits.size(); ++i)
    values[static_cast<unsigned char>(kBase64Digits[i])] =
        static_cast<signed char>(i);
  return values;
}();

bool isBase64Digits(std::string_view s) {
  for (const char c : s)
    if (kBase64Values[static_cast<unsigned char>(c)] < 0)
      return false;
  return true;
}

bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = utf8SequenceLength(s);
    if (n == 0)
      return false;
    s.remove_prefix(n);
  }
  return true;
}

// Standard base64 without padding.
std::string base64Unpadded(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(out.data()),
      reinterpret_cast<const unsigned char*>(bytes.data()),
      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=')
    out.pop_back();
  return out;
}

// The bytes that `text` encodes as base64Unpadded writes it, or nothing:
// other characters, a length no encoding has, or bits left over that are
// not zero (so that each path has one encoding only).
std::optional<std::string> decodeBase64Unpadded(std::string_view text) {
  if (text.size() % 4 == 1 || !isBase64Digits(text))
    return std::nullopt;
  std::string padded(text);
  padded.append((4 - text.size() % 4) % 4, '=');
  std::string out(padded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(
      reinterpret_cast<unsigned char*>(out.data()),
      reinterpret_cast<const unsigned char*>(padded.data()),
      static_cast<int>(padded.size()));
  if (n < 0)
    return std::nullopt;
  // The padding decodes as zero bytes, which are not the path's.
  out.resize(out.size() - (padded.size() - text.size()));
  if (base64Unpadded(out) != text)
    return std::nullopt;
  return out;
}

// A lineDigest: 43 base64 digits, the last of which carries four bits of
// the digest and two zero bits.
bool isDigest(std::string_view s) {
  return s.size() == kLineDigestSize && isBase64Digits(s) &&
         kBase64Values[static_cast<unsigned char>(s.back())] % 4 == 0;
}

bool isCleanLine(std::string_view line) {
  return !line.empty() && trimSpace(line).size() == line.size() &&
         line.find('\n') == std::string_view::npos &&
         line.find('\r') == std::string_view::npos;
}

bool isCleanAbsolutePath(std::string_view path) {
  return !path.empty() && path.front() == '/' && cleanPath(path) == path;
}

std::string inQuotes(std::string_view text) { return "\"" + excerpt(text) + "\""; }

// Builds the document from the reader's events. It stops the reader at the
// first name repeated in an object, which the reader would otherwise settle
// silently by keeping the last, letting a damaged file hide a list behind
// another; and at the first value nested deeper than a ledger goes, so that
// a file of brackets costs neither the time nor the memory of a document
// of millions of levels.
class DocumentReader : public json::json_sax_t {
public:
  json document;
  std::optional<Error> error;

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t&) override {
    return add(value);
  }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t& value) override {
    return add(json::binary(std::move(value)));
  }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& name) override {
    if (open_.back()->contains(name)) {
      error = Error("name " + inQuotes(name) + " appears twice in an object");
      return false;
    }
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string& token,
                   const json::exception& e) override {
    // Only the position and the reason: the reader's excerpt would quote
    // a key the ledger stood for.
    error = Error(jsonReaderMessage(e.what(), token));
    return false;
  }

private:
  // Puts `value` where the reader is: the whole document, the next element
  // of the open array, or the member of the open object that the last key
  // named. Where it went stays put while it is open, since nothing is added
  // to its parent until it is closed.
  json* place(json value) {
    if (open_.empty()) {
      document = std::move(value);
      return &document;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    return &(parent[key_] = std::move(value));
  }
  bool add(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    if (open_.size() == kMaxDepth) {
      error = Error("nested deeper than the " + std::to_string(kMaxDepth) +
                    " levels of a ledger");
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<json*> open_; // the open arrays and objects, outermost first
  std::string key_;         // the name of the next member of an object
};

Result<json> parseJson(std::string_view text) {
  DocumentReader reader;
  const bool read = json::sax_parse(text.begin(), text.end(), &reader,
                                    json::input_format_t::json,
                                    /*strict=*/true);
  if (reader.error)
    return fail(std::move(*reader.error));
  if (!read)
    return fail("unreadable");
  return std::move(reader.document);
}

// A path as it stands in a version 2 entry: "path" or "path_base64".
Result<std::string> readPath(json& entry) {
  const auto text = entry.find("path");
  const auto encoded = entry.find("path_base64");
  if (text == entry.end() && encoded == entry.end())
    return fail("a file entry has no path");
  if (text != entry.end() && encoded != entry.end())
    return fail("a file entry has both \"path\" and \"path_base64\"");
  json& value = text != entry.end() ? *text : *encoded;
  if (!value.is_string())
    return fail("a path is not a string");
  std::string& given = value.get_ref<std::string&>();
  std::string path;
  if (text != entry.end()) {
    path = std::move(given);
  } else {
    std::optional<std::string> decoded = decodeBase64Unpadded(given);
    if (!decoded)
      return fail("path_base64 " + inQuotes(given) +
                  " is not base64 without padding");
    if (isValidUtf8(*decoded))
      return fail("path_base64 " + inQuotes(given) +
                  " is valid UTF-8, which is written as \"path\"");
    path = std::move(*decoded);
  }
  if (!isCleanAbsolutePath(path))
    return fail("path " + inQuotes(path) + " is not absolute and clean");
  return path;
}

// The digests of one version 2 entry, checked, moved out of the document.
Result<std::vector<std::string>> readDigests(const std::string& path,
                                             json& entry) {
  const auto digests = entry.find("sha256");
  if (digests == entry.end())
    return fail("missing \"sha256\" for " + inQuotes(path));
  if (!digests->is_array())
    return fail("the digests of " + inQuotes(path) + " are not an array");
  std::vector<std::string> out;
  // Reserved whole, so that the views in `seen` stay where they point.
  out.reserve(digests->size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(digests->size());
  for (json& digest : *digests) {
    if (!digest.is_string())
      return fail("a digest of " + inQuotes(path) + " is not a string");
    std::string& text = digest.get_ref<std::string&>();
    if (!isDigest(text))
      return fail("a digest of " + inQuotes(path) +
                  " is not an unpadded base64 SHA-256");
    out.push_back(std::move(text));
    if (!seen.insert(out.back()).second)
      return fail("a digest of " + inQuotes(path) + " appears twice");
  }
  return out;
}

Status readFiles(json& files, Ledger& ledger) {
  if (!files.is_array())
    return fail("\"files\" is not an array");
  for (json& entry : files) {
    if (!entry.is_object())
      return fail("a file entry is not an object");
    for (const auto& [name, value] : entry.items())
      if (name != "path" && name != "path_base64" && name != "sha256")
        return fail("unknown field " + inQuotes(name) + " in a file entry");
    TRY_ASSIGN(std::string path, readPath(entry));
    if (ledger.files.contains(path))
      return fail("path " + inQuotes(path) + " appears twice");
    TRY_ASSIGN(std::vector<std::string> digests, readDigests(path, entry));
    ledger.files.emplace(std::move(path), std::move(digests));
  }
  return {};
}

// The lines of one path of a version 1 ledger, checked, as their digests.
Result<std::vector<std::string>> readLines(const std::string& path,
                                           const json& lines) {
  if (!lines.is_array())
    return fail("the lines of " + inQuotes(path) + " are not an array");
  std::vector<std::string> out;
  out.reserve(lines.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(lines.size());
  for (const json& line : lines) {
    if (!line.is_string())
      return fail("a line of " + inQuotes(path) + " is not a string");
    const std::string& text = line.get_ref<const std::string&>();
    if (!isCleanLine(text))
      return fail("a line of " + inQuotes(path) +
                  " is blank, padded or holds a line break");
    if (!seen.insert(text).second)
      return fail("a line of " + inQuotes(path) + " appears twice");
    out.push_back(lineDigest(text));
  }
  return out;
}

Status readVersion1Files(const json& files, Ledger& ledger) {
  if (!files.is_object())
    return fail("\"files\" is not an object");
  for (const auto& [path, lines] : files.items()) {
    if (!isCleanAbsolutePath(path))
      return fail("path " + inQuotes(path) + " is not absolute and clean");
    TRY_ASSIGN(std::vector<std::string> digests, readLines(path, lines));
    ledger.files.emplace(path, std::move(digests));
  }
  return {};
}

// The error about a ledger file that is refused as it stands.
Error refused(std::string text) {
  return Error(std::move(text) + std::string(kLedgerRecovery));
}

// Whether the file whose status is `st` may say what this run deletes.
Status vetOwner(const std::string& path, const struct stat& st) {
  if (st.st_uid != ::geteuid())
    return fail(path + ": owned by uid " + std::to_string(st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(path + ": writable by others");
  return {};
}

} // namespace

std::string ledgerPathFor(std::string_view statePath) {
  return std::string(statePath) + ".ledger";
}

std::string serializeLedger(const Ledger& ledger) {
  ordered_json files = ordered_json::array();
  for (const auto& [path, digests] : ledger.files) {
    if (digests.empty())
      continue;
    ordered_json entry = ordered_json::object();
    if (isValidUtf8(path))
      entry["path"] = path;
    else
      entry["path_base64"] = base64Unpadded(path);
    entry["sha256"] = digests;
    files.push_back(std::move(entry));
  }
  ordered_json doc = ordered_json::object();
  doc["version"] = kLedgerVersion;
  doc["files"] = std::move(files);
  std::string text = doc.dump(2);
  text += '\n';
  return text;
}

Result<Ledger> parseLedger(std::string_view text) {
  TRY_ASSIGN(json doc, parseJson(text));
  if (!doc.is_object())
    return fail("the ledger is not an object");
  for (const auto& [name, value] : doc.items())
    if (name != "version" && name != "files")
      return fail("unknown field " + inQuotes(name));
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() ||
      (*version != 1 && *version != kLedgerVersion))
    return fail("unsupported version");
  const auto files = doc.find("files");
  if (files == doc.end())
    return fail("missing \"files\"");

  Ledger ledger;
  ledger.version = version->get<int>();
  if (ledger.version == 1)
    TRY(readVersion1Files(*files, ledger));
  else
    TRY(readFiles(*files, ledger));
  return ledger;
}

Result<Ledger> loadLedger(const Placement& placement, LedgerLimits limits) {
  const std::string& path = placement.shown;
  Result<std::optional<FileText>> file = readPlaced(
      placement, 0,
      [&path](const struct stat& st) { return vetOwner(path, st); },
      limits.maxBytes);
  if (!file) {
    // The platform's errors say what is wrong with the access to it; the
    // others, what is wrong with the file itself.
    if (file.error().sysErrno() != 0)
      return fail(std::move(file.error()));
    return fail(refused(file.error().text()));
  }
  if (!*file)
    return Ledger{};
  Result<Ledger> ledger = parseLedger((*file)->text);
  if (!ledger)
    return fail(refused(path + ": broken ledger: " + ledger.error().text()));
  return ledger;
}

Result<Ledger> loadLedger(const std::string& path, LedgerLimits limits) {
  TRY_ASSIGN(const Placement placement,
             placePath(path, FinalFile::Ignored, Judge::Nothing));
  return loadLedger(placement, limits);
}

Result<Placement> placeLedger(const Placement& state) {
  return placeBeside(state, state.name + ".ledger",
                     ledgerPathFor(state.shown));
}

Result<UniqueFd> lockLedger(const Placement& state, const Deadline& deadline,
                            LockFile missing) {
  return lockPlaced(state, deadline, missing);
}

Result<UniqueFd> lockLedger(const std::string& statePath,
                            const Deadline& deadline) {
  TRY_ASSIGN(const Placement state,
             placePath(statePath, FinalFile::Counts, Judge::Nothing));
  return lockLedger(state, deadline);
}

Result<std::string> ledgerTextToSave(const std::string& path,
                                     const Ledger& ledger,
                                     LedgerLimits limits) {
  std::string text = serializeLedger(ledger);
  if (text.size() > limits.maxBytes) {
    const std::string size = sizeText(limits.maxBytes);
    const std::string mebibytes =
        size.ends_with(" MiB") ? " (" + size + ")" : "";
    return fail(refused(
        path + ": cannot record the lines this run adds: the ledger would be " +
        std::to_string(text.size()) + " bytes, more than the " +
        std::to_string(limits.maxBytes) + " bytes" + mebibytes +
        " it may hold"));
  }
  return text;
}

Status saveLedger(Placement& placement, const Ledger& ledger,
                  LedgerLimits limits) {
  TRY_ASSIGN(const std::string content,
             ledgerTextToSave(placement.shown, ledger, limits));
  TRY_ASSIGN(PreparedReplacement prepared,
             prepareReplacement(placement,
                                Replacement{.prefix = ".ledger.",
                                            .content = content,
                                            .mode = 0600,
                                            .owner = std::nullopt}));
  TRY(prepared.commit());
  return closePlaced(placement);
}

Status saveLedger(const std::string& path, const Ledger& ledger,
                  LedgerLimits limits) {
  TRY_ASSIGN(Placement placement,
             placePath(path, FinalFile::Ignored, Judge::Nothing));
  return saveLedger(placement, ledger, limits);
}

} // namespace haldrin
