/*
 * Builds a key file's new text in two passes over one shared set of lines already met: first the
 * file's lines, then the keys. That order keeps existing lines in place and lets the second pass
 * append just the keys the first did not meet. The functions that read a file end in the same
 * merge, with empty text standing in for a missing file.
 */
#include "tracked_merge.h"

#include <cerrno>
#include <unordered_set>
#include <utility>

#include "file_io.h"
#include "fingerprint.h"
#include "text.h"

namespace haldrin {
namespace {

using Lines = std::unordered_set<std::string_view>;

// The trimmed, non-blank entries of `list`, as views into it.
template <typename List> Lines trimmedSet(const List& list) {
  Lines set;
  set.reserve(list.size());
  for (const std::string_view entry : list)
    if (const std::string_view t = trimSpace(entry); !t.empty())
      set.insert(t);
  return set;
}

} // namespace

TrackedMerge mergeTracked(std::string_view fileText, const KeyList& keys,
                          const std::vector<std::string>& ledger,
                          Prune prune) {
  // These sets hold views into the arguments, so they serve only during this call; whatever goes
  // into the result is copied.
  const Lines listed = trimmedSet(keys);
  const Lines ours(ledger.begin(), ledger.end());
  Lines seen;
  TrackedMerge out;
  for (const std::string_view line : TextLines(fileText)) {
    const std::string_view t = trimSpace(line);
    // Inserting before the prune check means a repeated line that is pruned appears once in the
    // removed list.
    if (t.empty() || !seen.insert(t).second)
      continue;
    std::string digest;
    if (!ours.empty())
      digest = lineDigest(t);
    const bool recorded = !digest.empty() && ours.contains(digest);
    const bool stillListed = listed.contains(t);
    // With file lines a and b both in the ledger and keys b and c, a is removed, b stays and c is
    // appended.
    if (prune == Prune::Yes && recorded && !stillListed) {
      out.changes.removed.emplace_back(t);
      continue;
    }
    out.text += t;
    out.text += '\n';
    // A listed line the ledger did not hold stays unrecorded, so a later prune keeps it even once
    // the keys drop it.
    if (recorded)
      out.changes.recorded.push_back(std::move(digest));
    if (stillListed)
      ++out.changes.unchanged;
  }
  for (const std::string_view key : keys) {
    const std::string_view t = trimSpace(key);
    if (t.empty() || !seen.insert(t).second)
      continue;
    out.text += t;
    out.text += '\n';
    out.changes.added.emplace_back(t);
    out.changes.recorded.push_back(lineDigest(t));
  }
  return out;
}

Result<TrackedFileMerge> readTrackedMerge(const std::string& path,
                                          const KeyList& keys,
                                          const std::vector<std::string>& ledger,
                                          Prune prune) {
  return readTrackedMerge(
      fileAtPath(path), keys, ledger, prune);
}

Result<TrackedFileMerge> readTrackedMerge(const FileAt& path,
                                          const KeyList& keys,
                                          const std::vector<std::string>& ledger,
                                          Prune prune) {
  Result<FileText> file = readFile(path);
  if (!file) {
    if (file.error().sysErrno() != ENOENT)
      return fail(std::move(file.error()));
    return TrackedFileMerge{.merge = mergeTracked("", keys, ledger, prune),
                            .file = std::nullopt};
  }
  return TrackedFileMerge{
      .merge = mergeTracked(file->text, keys, ledger, prune),
      .file = file->status};
}

} // namespace haldrin
