/*
 * Turns one account's sshd settings into checked values. readSshdSettings runs the daemon's test
 * mode, makes an error of a timeout or a failed exit, and hands the captured output to
 * parseSshdSettings, which picks three keywords out of it and converts their values.
 * expandAuthorizedKeysFile is a separate step for the caller: it takes one raw entry and builds
 * the path it means for a given user, home and uid. The functions share no state.
 */
#include "sshd_config.h"

#include <algorithm>
#include <optional>

#include "path.h"
#include "subprocess.h"
#include "text.h"

namespace haldrin {
namespace {

// The most of sshd's answer that is read: its whole configuration is a
// few kilobytes.
constexpr std::size_t kMaxSshdOutput = 64 * 1024;

// The most of sshd's complaint that an error line shows.
constexpr std::size_t kMaxShownComplaint = 200;

// Both views point into the line given to splitLine, so they last only as long as that text.
struct Line {
  std::string_view keyword;
  std::string_view value;
};

// Splits at the first space only, so that a value keeps its own: "authorizedkeysfile a b" gives
// the value "a b". A line without a space is all keyword, with an empty value.
Line splitLine(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos)
    return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

Result<bool> yesOrNo(std::string_view keyword, std::string_view value) {
  if (value == "yes")
    return true;
  if (value == "no")
    return false;
  return fail("sshd -T: " + std::string(keyword) + " is neither yes nor no");
}

std::vector<std::string> splitEntries(std::string_view value) {
  std::vector<std::string> entries;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t end = std::min(value.find(' ', pos), value.size());
    // Two spaces in a row give an empty piece (end == pos), which is dropped.
    if (end > pos)
      entries.emplace_back(value.substr(pos, end - pos));
    pos = end + 1;
  }
  // "none" means no file only when it stands alone; in a longer list it stays as an ordinary
  // entry.
  if (entries.size() == 1 && entries.front() == "none")
    entries.clear();
  return entries;
}

std::string firstLine(std::string_view text) {
  text = trimSpace(text);
  return std::string(text.substr(0, text.find('\n')));
}

} // namespace

Result<SshdSettings> parseSshdSettings(std::string_view output) {
  SshdSettings settings;
  // An empty optional means the keyword has not been met; one holding an empty view means it was
  // met without a value. That difference drives both the "given twice" and the "no line" errors.
  std::optional<std::string_view> pubkey, strict, files;
  const std::pair<std::string_view, std::optional<std::string_view>*>
      wanted[] = {{"pubkeyauthentication", &pubkey},
                  {"strictmodes", &strict},
                  {"authorizedkeysfile", &files}};
  std::size_t pos = 0;
  while (pos < output.size()) {
    // The last line may lack its newline: find then gives npos, which min turns into the end of
    // the output.
    const std::size_t end = std::min(output.find('\n', pos), output.size());
    const Line line = splitLine(output.substr(pos, end - pos));
    pos = end + 1;
    for (const auto& [keyword, slot] : wanted) {
      if (line.keyword != keyword)
        continue;
      if (slot->has_value())
        return fail("sshd -T: " + std::string(keyword) + " given twice");
      *slot = line.value;
    }
  }
  for (const auto& [keyword, slot] : wanted)
    if (!slot->has_value())
      return fail("sshd -T: no " + std::string(keyword) + " line");
  TRY_ASSIGN(settings.pubkeyAuthentication,
             yesOrNo("pubkeyauthentication", *pubkey));
  TRY_ASSIGN(settings.strictModes, yesOrNo("strictmodes", *strict));
  settings.authorizedKeysFiles = splitEntries(*files);
  return settings;
}

Result<std::string> expandAuthorizedKeysFile(std::string_view entry,
                                             std::string_view user,
                                             std::string_view home,
                                             uid_t uid) {
  // A single pass, so text put in by an escape is not expanded again: "%%h" gives "%h", and a '%'
  // within the home directory stays as it is.
  std::string expanded;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] != '%') {
      expanded += entry[i];
      continue;
    }
    if (++i == entry.size())
      return fail("% at the end of AuthorizedKeysFile");
    switch (entry[i]) {
    case '%':
      expanded += '%';
      break;
    case 'h':
      expanded += home;
      break;
    case 'u':
      expanded += user;
      break;
    case 'U':
      expanded += std::to_string(uid);
      break;
    default:
      return fail("unknown escape %" + printable(entry.substr(i, 1)) +
                  " in AuthorizedKeysFile");
    }
  }
  // Tested after expansion: with home "/home/a", "%h/keys" is already absolute and is only
  // cleaned, while "keys" is joined to the home.
  if (!expanded.starts_with('/'))
    return joinPath(home, expanded);
  return cleanPath(expanded);
}

Result<SshdSettings> readSshdSettings(const std::string& sshd,
                                      std::string_view user,
                                      std::chrono::milliseconds timeout) {
  const std::vector<std::string> argv = {
      sshd, "-T", "-C",
      "user=" + std::string(user) + ",host=localhost,addr=127.0.0.1"};
  const std::vector<std::string> env = {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  TRY_ASSIGN(const ProcessOutput ran,
             runProcess(argv, env, timeout, kMaxSshdOutput));
  // Comes before the exit status, so that a run cut short is reported as too slow whatever status
  // it left.
  if (ran.timedOut)
    return fail("sshd -T took too long");
  if (ran.exitStatus != 0) {
    std::string why = firstLine(ran.err);
    // With nothing on standard error the status stands in, as in "status 255"; a negative
    // exitStatus selects the signal number instead.
    if (why.empty())
      why = ran.exitStatus < 0 ? "signal " + std::to_string(ran.signal)
                               : "status " + std::to_string(ran.exitStatus);
    return fail("sshd -T failed: " + printable(why, kMaxShownComplaint));
  }
  return parseSshdSettings(ran.out);
}

} // namespace haldrin
