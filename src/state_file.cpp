/*
 * Converts the registration record between memory and a JSON file, and finds the file's default
 * place. Loading goes from a placement to the file's text, through parseState, then through checks
 * of the keys and the base URL; saving serializes the record and swaps it in as a prepared
 * replacement. parseState drives StateReader, an event reader that fills the record as keys arrive
 * and keeps the first error it meets. Timestamps pass through parseRFC3339 and formatRFC3339, so
 * the file holds UTC text while the record holds seconds and nanoseconds. The overloads taking a
 * path place it first and then call those taking a placement.
 */
#include "state_file.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "atomic_file.h"
#include "file_io.h"
#include "keys.h"
#include "path.h"
#include "text.h"

namespace haldrin {

namespace {

using namespace std::chrono;

constexpr std::int64_t kSecondsPerDay = 86400;

// The remainder keeps the result at two characters for any value; higher digits are dropped, so
// callers split larger numbers first, as formatRFC3339 does with the year.
std::string twoDigits(unsigned v) {
  return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

// Reads exactly `count` decimal digits at `pos`, advancing it.
std::optional<unsigned> readDigits(std::string_view text, std::size_t& pos,
                                   std::size_t count) {
  // Every failure returns before `pos` moves, so the caller's position changes only when all the
  // digits were read.
  if (pos + count > text.size())
    return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  return value;
}

// Consumes the character only on a match. parseRFC3339 relies on this when it tries 'Z' and then
// looks for a sign at the same position.
bool expectChar(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c)
    return false;
  ++pos;
  return true;
}

enum class Field { None, APIBaseURL, UserKey, ServerKey, Name, CreatedAt };

struct FieldName {
  std::string_view json;
  Field field;
};
constexpr FieldName kFields[] = {
    {"apiBaseURL", Field::APIBaseURL}, {"userKey", Field::UserKey},
    {"serverKey", Field::ServerKey},   {"name", Field::Name},
    {"createdAt", Field::CreatedAt},
};

// An exact match is sought through the whole table before letter case is ignored, so an exact
// spelling takes precedence. "userkey" still finds UserKey by the second pass.
Field matchField(std::string_view key) {
  for (const auto& f : kFields)
    if (f.json == key)
      return f.field;
  for (const auto& f : kFields)
    if (equalsIgnoreCaseAscii(f.json, key))
      return f.field;
  return Field::None;
}

// Event reader for the state record. It applies the top-level keys in
// document order, which is what makes the last of repeated keys win even
// when they differ in letter case; nested values are skipped.
class StateReader : public nlohmann::json_sax<nlohmann::json> {
public:
  // Set before any handler returns false, which stops the parser. parseState therefore needs to
  // look only at this, not at the parser's own result.
  std::optional<Error> error;
  state record;

  bool null() override { return scalar("null", Value::Null); }
  bool boolean(bool) override { return scalar("bool", Value::Other); }
  bool number_integer(number_integer_t) override {
    return scalar("number", Value::Other);
  }
  bool number_unsigned(number_unsigned_t) override {
    return scalar("number", Value::Other);
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar("number", Value::Other);
  }
  bool binary(binary_t&) override { return scalar("binary", Value::Other); }
  bool string(string_t& value) override {
    // At depth 0 this is an error; deeper than 1 the string belongs to a skipped value, and
    // topLevel returns true for it.
    if (depth_ != 1)
      return topLevel("string");
    return assign(value);
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0)
      sawObject_ = true;
    else if (depth_ == 1 && !mismatch(current_, "object"))
      return false;
    // Reached at the top level, under an unknown key, or inside a value already being skipped. For
    // {"x": {"name": "a"}} the depth is 2 when "a" arrives, so it never reaches the record.
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0)
      return topLevel("array");
    if (depth_ == 1 && !mismatch(current_, "array"))
      return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Keys of nested objects are passed over, so current_ always belongs to the top-level object.
  bool key(string_t& name) override {
    if (depth_ == 1) {
      current_ = matchField(name);
      currentName_ = name;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string& token,
                   const nlohmann::json::exception& e) override {
    // The reader quotes the text around the fault, which in this file can
    // be the password of the base URL or a key: only the position and the
    // reason are kept.
    error = Error(jsonReaderMessage(e.what(), token));
    return false;
  }

private:
  enum class Value { Null, Other };

  // At the top level null is accepted and leaves the record at its defaults, while any other
  // scalar is refused. Inside a nested value every scalar is accepted and dropped.
  bool scalar(std::string_view kind, Value value) {
    if (depth_ == 0)
      return value == Value::Null ? true : topLevel(kind);
    if (depth_ != 1 || value == Value::Null)
      return true; // null leaves the field as it is
    return mismatch(current_, kind);
  }

  bool topLevel(std::string_view kind) {
    if (depth_ == 0) {
      error = Error("cannot read JSON " + std::string(kind) +
                    " as the state record, which is an object");
      return false;
    }
    return true;
  }

  // A value of the wrong kind for a known field is an error; unknown keys
  // take any value.
  bool mismatch(Field field, std::string_view kind) {
    if (field == Field::None)
      return true;
    // Quotes the key as the document spells it. Only keys that matched a known field get here, so
    // unknown names are not echoed.
    error = Error("cannot read JSON " + std::string(kind) + " into field \"" +
                  currentName_ + "\", which is a string");
    return false;
  }

  bool assign(std::string& value) {
    switch (current_) {
    case Field::None: return true;
    case Field::APIBaseURL: record.APIBaseURL = std::move(value); return true;
    case Field::UserKey: record.UserKey = std::move(value); return true;
    case Field::ServerKey: record.ServerKey = std::move(value); return true;
    case Field::Name: record.Name = std::move(value); return true;
    case Field::CreatedAt: {
      // Parsed into a local first, so a malformed time leaves record.CreatedAt as it was.
      auto parsed = parseRFC3339(value);
      if (!parsed) {
        error = std::move(parsed.error());
        return false;
      }
      record.CreatedAt = *parsed;
      return true;
    }
    }
    return true;
  }

  // The number of objects and arrays now open; 1 means directly inside the record, the only depth
  // at which fields are assigned.
  int depth_ = 0;
  bool sawObject_ = false;
  Field current_ = Field::None;
  std::string currentName_;
};

} // namespace

Timestamp Timestamp::fromSystemClock(system_clock::time_point t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero, but nanos must not be negative, so a second is borrowed: -1 ns
  // becomes second -1 with 999,999,999 ns.
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rest)};
}

std::string formatRFC3339(const Timestamp& t) {
  std::int64_t days = t.unixSeconds / kSecondsPerDay;
  std::int64_t secs = t.unixSeconds % kSecondsPerDay;
  // The same borrowing for days before 1970: second -1 gives day -1 and 86399 seconds, that is
  // 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  year_month_day date{sys_days{std::chrono::days{days}}};
  const int y = static_cast<int>(date.year());
  std::string out;
  out += twoDigits(static_cast<unsigned>(y / 100));
  out += twoDigits(static_cast<unsigned>(y % 100));
  out += '-';
  out += twoDigits(static_cast<unsigned>(date.month()));
  out += '-';
  out += twoDigits(static_cast<unsigned>(date.day()));
  out += 'T';
  out += twoDigits(static_cast<unsigned>(secs / 3600));
  out += ':';
  out += twoDigits(static_cast<unsigned>(secs / 60 % 60));
  out += ':';
  out += twoDigits(static_cast<unsigned>(secs % 60));
  if (t.nanos != 0) {
    std::string fraction = std::to_string(t.nanos);
    // Leading zeros restore the place value before trailing ones go: 5,000,000 ns becomes
    // "005000000", then "005", written as ".005". The erase cannot empty the string, since nanos
    // is not zero here.
    fraction.insert(0, 9 - fraction.size(), '0');
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

Result<Timestamp> parseRFC3339(std::string_view text) {
  auto bad = [&] {
    return fail("cannot parse \"" + excerpt(text) +
                "\" as an RFC 3339 timestamp");
  };
  std::size_t pos = 0;
  auto year = readDigits(text, pos, 4);
  if (!year || !expectChar(text, pos, '-'))
    return bad();
  auto month = readDigits(text, pos, 2);
  if (!month || !expectChar(text, pos, '-'))
    return bad();
  auto day = readDigits(text, pos, 2);
  if (!day || !expectChar(text, pos, 'T'))
    return bad();
  auto hour = readDigits(text, pos, 2);
  if (!hour || !expectChar(text, pos, ':'))
    return bad();
  auto minute = readDigits(text, pos, 2);
  if (!minute || !expectChar(text, pos, ':'))
    return bad();
  auto second = readDigits(text, pos, 2);
  if (!second)
    return bad();
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, not rounded, which also keeps nanos
      // within 32 bits.
      if (digits < 9)
        nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0)
      return bad();
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 with one digit, and eight
    // multiplications make it 500,000,000.
    for (std::size_t i = digits; i < 9; ++i)
      nanos *= 10;
  }
  std::int64_t offset = 0;
  if (expectChar(text, pos, 'Z')) {
    // UTC
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = readDigits(text, pos, 2);
    if (!oh || !expectChar(text, pos, ':'))
      return bad();
    auto om = readDigits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59)
      return bad();
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00:00+02:00
    // becomes 10:00:00Z.
    offset = sign * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  } else {
    return bad();
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != text.size())
    return bad();

  year_month_day date{std::chrono::year{static_cast<int>(*year)},
                      std::chrono::month{*month}, std::chrono::day{*day}};
  // readDigits checks only the shape, so ranges are tested here, before the date is converted to
  // days: ok() refuses dates such as February 30. A leap second written as 60 is refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59)
    return bad();
  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  return Timestamp{days * kSecondsPerDay + *hour * 3600 + *minute * 60 +
                       *second - offset,
                   nanos};
}

std::string serializeState(const state& s) {
  std::string out = "{\n";
  out += "  \"apiBaseURL\": " + jsonQuote(s.APIBaseURL) + ",\n";
  out += "  \"userKey\": " + jsonQuote(s.UserKey) + ",\n";
  out += "  \"serverKey\": " + jsonQuote(s.ServerKey) + ",\n";
  out += "  \"name\": " + jsonQuote(s.Name) + ",\n";
  // A record without a creation time is written with the zero time, which parses back to the same
  // value.
  out += "  \"createdAt\": " + jsonQuote(formatRFC3339(s.CreatedAt)) + "\n";
  out += "}\n";
  return out;
}

Result<state> parseState(std::string_view json) {
  StateReader reader;
  // Strict parsing makes text after the JSON value an error instead of leaving it unread.
  nlohmann::json::sax_parse(json.begin(), json.end(), &reader,
                            nlohmann::json::input_format_t::json,
                            /*strict=*/true);
  if (reader.error)
    return fail(std::move(*reader.error));
  return std::move(reader.record);
}

Result<state> loadState(const Placement& placement) {
  TRY_ASSIGN(const std::optional<FileText> file, readPlaced(placement));
  // An absent file arrives as an empty optional, not as an error, so the usual "open" error is
  // built here with ENOENT.
  if (!file)
    return fail(Error::fromErrno("open", placement.shown, ENOENT));
  TRY_ASSIGN(state record, parseState(file->text));
  // parseState accepts a record with missing fields; these checks are what keeps an incomplete one
  // from reaching a caller of loadState.
  TRY(validateKey(record.UserKey, "saved user id"));
  TRY(validateKey(record.ServerKey, "saved server key"));
  // Trimmed for the test only: the record keeps the URL exactly as saved.
  if (trimSpace(record.APIBaseURL).empty())
    return fail("saved state is missing the API base URL");
  return record;
}

Result<state> loadState(const std::string& path) {
  TRY_ASSIGN(const Placement placement,
             placePath(path, FinalFile::Counts, Judge::Nothing));
  return loadState(placement);
}

Status saveState(Placement& placement, const state& s) {
  // The directories have to exist before the replacement can be prepared beside the target. The
  // new content takes the file's name only at commit, so an error up to there returns with the old
  // file still in place.
  TRY(makeDirectories(placement));
  const std::string content = serializeState(s);
  TRY_ASSIGN(PreparedReplacement prepared,
             prepareReplacement(placement, Replacement{.prefix = ".state.",
                                                       .content = content,
                                                       .mode = 0600,
                                                       .owner = std::nullopt}));
  TRY(prepared.commit());
  return closePlaced(placement);
}

Status saveState(const std::string& path, const state& s) {
  TRY_ASSIGN(Placement placement,
             placePath(path, FinalFile::Counts, Judge::Nothing));
  return saveState(placement, s);
}

std::string defaultStatePath() {
  // Treats an unset variable like an empty one. The views point into the process environment, so
  // nothing may change it before they are copied.
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  const std::string_view home = env("HOME");
  const std::string_view xdg = env("XDG_CONFIG_HOME");

  std::optional<std::string> configDir;
  // A relative XDG_CONFIG_HOME leaves configDir unset, and the choice below then falls to HOME.
  // With HOME "/home/a" and no XDG_CONFIG_HOME the result is
  // /home/a/.config/haldrin-client/state.json; with neither set, the path is relative to the
  // working directory.
  if (!xdg.empty()) {
    if (xdg.front() == '/')
      configDir = std::string(xdg);
  } else if (!home.empty()) {
    configDir = std::string(home) + "/.config";
  }
  std::string dir;
  if (configDir && !trimSpace(*configDir).empty())
    dir = *configDir;
  else if (!home.empty())
    dir = joinPath(home, ".config");
  else
    dir = ".";
  return joinPath(dir, "haldrin-client", "state.json");
}

} // namespace haldrin
