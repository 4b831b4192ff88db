#include "authorized_keys.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>
#include <utility>

#include "atomic_file.h"
#include "file_io.h"
#include "path.h"
#include "text.h"

namespace haldrin {
namespace {

// Views into the strings already appended to the result. They stay valid
// only because the result's capacity is reserved up front: a reallocation
// would move short strings, whose characters live inside the string object.
using SeenSet = std::unordered_set<std::string_view>;

// Cuts `s` down to `trimmed`, a view into it.
void keepOnly(std::string& s, std::string_view trimmed) {
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - s.data());
  s.erase(begin + trimmed.size());
  s.erase(0, begin);
}

// Moves each trimmed, non-empty, not yet seen entry of `list` to `out`.
void appendUnique(LineList& list, SeenSet& seen, LineList& out) {
  for (std::string& entry : list) {
    const std::string_view trimmed = trimSpace(entry);
    if (trimmed.empty() || seen.contains(trimmed))
      continue;
    keepOnly(entry, trimmed);
    out.push_back(std::move(entry));
    seen.insert(out.back());
  }
}

LineList uniqueOf(LineList& first, LineList* second) {
  const std::size_t total = first.size() + (second ? second->size() : 0);
  LineList out;
  out.reserve(total);
  SeenSet seen;
  seen.reserve(total);
  appendUnique(first, seen, out);
  if (second)
    appendUnique(*second, seen, out);
  return out;
}

LineList splitLines(std::string_view text) {
  LineList lines;
  for (;;) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.emplace_back(text);
      return lines;
    }
    lines.emplace_back(text.substr(0, lf));
    text.remove_prefix(lf + 1);
  }
}

std::string joinLines(const LineList& lines) {
  std::size_t size = 0;
  for (const std::string& line : lines)
    size += line.size() + 1;
  std::string out;
  out.reserve(size);
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

} // namespace

LineList uniqueStrings(LineList list) { return uniqueOf(list, nullptr); }

LineList mergeUniqueLines(LineList first, LineList second) {
  return uniqueOf(first, &second);
}

Result<LineList> readLinesIfExists(const std::string& path) {
  Result<std::string> content = readWholeFile(path);
  if (!content) {
    if (content.error().sysErrno() == ENOENT)
      return LineList{};
    return fail(std::move(content.error()));
  }
  std::string_view text = *content;
  while (!text.empty() && text.back() == '\n')
    text.remove_suffix(1);
  if (text.empty())
    return LineList{};
  return uniqueStrings(splitLines(text));
}

Status writeAuthorizedKeys(const std::string& path, const LineList& keys) {
  TRY_ASSIGN(LineList existing, readLinesIfExists(path));
  const LineList merged = mergeUniqueLines(std::move(existing), keys);
  if (merged.empty())
    return {};
  TRY(createParentDirectories(path));

  // The old file's permission bits carry over (never its set-ID or sticky
  // bits). So do its owner and group: when root syncs another account's
  // file, a root-owned 0600 result would lock that account out, because the
  // SSH daemon reads the file as the account.
  ReplaceRequest request{.path = path,
                         .prefix = ".authorized_keys.",
                         .content = {},
                         .mode = 0600,
                         .owner = std::nullopt};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    request.mode = st.st_mode & 0777;
    request.owner = FileOwner{st.st_uid, st.st_gid};
  }
  const std::string content = joinLines(merged);
  request.content = content;
  return replaceFileAtomically(request);
}

std::string defaultAuthorizedKeysPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || trimSpace(home).empty())
    return ".ssh/authorized_keys";
  return joinPath(home, ".ssh/authorized_keys");
}

} // namespace haldrin
