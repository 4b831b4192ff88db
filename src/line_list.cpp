#include "line_list.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <list>
#include <utility>

#include "file_io.h"
#include "fingerprint.h"
#include "seen_set.h"
#include "text.h"

namespace haldrin {
namespace {

// The walk under every function of this module. For each entry of
// `entries` in order: trims it (Unicode white space), skips it when the
// result is blank or `seen` already holds an equal text, and otherwise calls
// keep(entry, trimmed). keep returns where the kept text is to stay:
// `trimmed` itself, or an equal copy of it; `seen` holds that view from then
// on, so its bytes must not change or move while `seen` is in use. Walks over
// several lists with one set keep the first occurrence across all of them.
// `seen` must have room for every entry walked.
//
// The walk trims and hashes a batch of entries before it looks any of them
// up, prefetching their slots, so that the cache misses of one batch overlap
// instead of queueing. keep must therefore leave the entries after the one
// it is given as they are.
//
// keep is given the text's hash (SeenSet::hashOf) as its third argument.
//
// `held`, when given, is called for each entry that `seen` already holds,
// with the place of the equal text in seen.texts(): a merge tells by it
// whether a key was among the file's lines.
struct HeldNowhere {
  void operator()(std::size_t) const {}
};
template <typename Entries, typename Keep, typename Held = HeldNowhere>
void walkUnique(SeenSet& seen, Entries& entries, Keep&& keep,
                Held&& held = {}) {
  auto it = std::begin(entries);
  const auto end = std::end(entries);
  using Iterator = decltype(it);
  struct Pending {
    Iterator entry;
    std::string_view text;
    std::size_t hash;
  };
  constexpr std::size_t kBatch = 16;
  std::array<Pending, kBatch> batch;
  while (it != end) {
    std::size_t count = 0;
    for (; count < kBatch && it != end; ++it) {
      const std::string_view trimmed = trimSpace(*it);
      if (trimmed.empty())
        continue;
      const std::size_t hash = SeenSet::hashOf(trimmed);
      seen.prefetch(hash);
      batch[count++] = Pending{it, trimmed, hash};
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Pending& p = batch[i];
      std::size_t place = 0;
      if (SeenSet::Slot* slot = seen.find(p.text, p.hash, &place)) {
        seen.claim(*slot, keep(*p.entry, p.text, p.hash), p.hash);
      } else {
        held(place);
      }
    }
  }
}

// The `held` of a walk over the keys after a file's lines: which of the
// file's distinct lines, the first `lines` texts of the set, the keys met,
// each counted once however often the keys repeat it.
class FileLinesMet {
public:
  explicit FileLinesMet(std::size_t lines) : met_(lines) {}
  void operator()(std::size_t place) {
    if (place < met_.size() && !met_[place]) {
      met_[place] = true;
      ++count_;
    }
  }
  std::size_t lines() const { return met_.size(); }
  bool met(std::size_t line) const { return met_[line]; }
  std::size_t count() const { return count_; }

private:
  std::vector<bool> met_;
  std::size_t count_ = 0;
};

// The sets a tracked merge looks lines up in: the ledger's digests, and,
// for a merge that prunes, the keys. Made only when the ledger holds
// something: otherwise no file line can be the ledger's.
struct LedgerLookup {
  SeenSet ours;
  std::optional<SeenSet> listed;

  LedgerLookup(const std::vector<std::string>& ledger, const KeyList& keys,
               Prune prune)
      : ours(ledger.size()) {
    for (const std::string& digest : ledger) {
      const std::size_t hash = SeenSet::hashOf(digest);
      if (SeenSet::Slot* slot = ours.find(digest, hash))
        ours.claim(*slot, digest, hash);
    }
    if (prune == Prune::Yes) {
      listed.emplace(keys.size());
      walkUnique(
          *listed, keys,
          [](std::string_view, std::string_view key, std::size_t) {
            return key;
          });
    }
  }

  // The line's digest when the ledger holds it; empty otherwise.
  std::string recorded(std::string_view line) {
    std::string digest = lineDigest(line);
    if (ours.find(digest, SeenSet::hashOf(digest)) != nullptr)
      digest.clear();
    return digest;
  }
  // Whether the merge removes a line of the ledger's.
  bool removes(std::string_view line, std::size_t hash) {
    return listed && listed->find(line, hash) != nullptr;
  }
};

// mergeLinesInto, with `room` from mergeRoom(keys).
Merge mergeInBuffer(std::string text, const KeyList& keys, std::size_t room,
                    const Tracking& tracking) {
  if (text.capacity() - text.size() < room) {
    text.reserve(text.size() + room);
    adviseHugePages(text.data(), text.capacity());
  }
  // Every line then has a line feed of its own to move with it; a line feed
  // more or less at the end makes no line.
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  const TextLines lines(text);
  SeenSet seen(lines.count() + keys.size());
  KeyChanges changes;
  const bool report = tracking.report || tracking.ledger != nullptr;
  std::optional<LedgerLookup> ledger;
  if (tracking.ledger != nullptr && !tracking.ledger->empty())
    ledger.emplace(*tracking.ledger, keys, tracking.prune);
  // Removed lines stay met, so that their later copies go too; their bytes
  // in the buffer are written over by the lines kept after them, so the set
  // holds these copies instead, which a list never moves (and an empty one
  // costs no allocation).
  std::list<std::string> removed;

  // The merge is done in place, so that with tens of thousands of keys no
  // line list copies every line twice. A kept line moves down, its line feed
  // after it, to the end of the lines kept before it, and the set holds it
  // there. It lands at or below its own first byte, because the lines kept
  // before it, line feeds included, take no more bytes than all the lines
  // before it did; and it ends at or before its own line feed. So a move
  // overwrites only bytes of lines the walk has passed and of the line
  // itself: never a line still to be read, nor a view that the set holds
  // (those all lie below `end`, or in `removed`).
  char* const base = text.data();
  std::size_t end = 0;
  walkUnique(seen, lines,
             [&](std::string_view, std::string_view line,
                 std::size_t hash) -> std::string_view {
               if (ledger) {
                 std::string digest = ledger->recorded(line);
                 if (!digest.empty()) {
                   if (ledger->removes(line, hash)) {
                     removed.emplace_back(line);
                     return removed.back();
                   }
                   changes.recorded.push_back(std::move(digest));
                 }
               }
               char* const to = base + end;
               // A line already in its place (a clean file) is not copied
               // onto itself, nor its line feed written again: a clean
               // file's pages are then only read, and never written back.
               if (to != line.data())
                 std::memmove(to, line.data(), line.size());
               if (to[line.size()] != '\n')
                 to[line.size()] = '\n';
               end += line.size() + 1;
               return std::string_view(to, line.size());
             });
  text.resize(end);
  // The file's texts come first in the set: a key it holds already is
  // unchanged when its text lies there. Each counts once, however often
  // the keys repeat it; a removed line is never among the keys.
  FileLinesMet met(report ? seen.size() : 0);
  if (report)
    changes.added.reserve(keys.size());
  // Within the capacity reserved above: the kept lines do not move, and
  // the set's views of them stay valid.
  walkUnique(
      seen, keys,
      [&](std::string_view, std::string_view key, std::size_t) {
        text += key;
        text += '\n';
        if (report)
          changes.added.push_back(key);
        if (tracking.ledger != nullptr)
          changes.recorded.push_back(lineDigest(key));
        return key;
      },
      met);
  changes.unchanged = met.count();
  changes.removed.assign(std::make_move_iterator(removed.begin()),
                         std::make_move_iterator(removed.end()));
  return Merge{.text = std::move(text), .changes = std::move(changes)};
}

} // namespace

// What mergeLinesInto may add to its text: one line feed, and every key
// with a line feed.
std::size_t mergeRoom(const KeyList& keys) {
  std::size_t room = 1;
  for (std::string_view key : keys)
    room += key.size() + 1;
  return room;
}

KeyList uniqueKeys(KeyList keys) {
  SeenSet seen(keys.size());
  walkUnique(
      seen, keys,
      [](std::string_view, std::string_view key, std::size_t) { return key; });
  keys.assignViews(std::move(seen).takeTexts());
  return keys;
}

Merge mergeLinesInto(std::string text, const KeyList& keys,
                     const Tracking& tracking) {
  return mergeInBuffer(std::move(text), keys, mergeRoom(keys), tracking);
}

Result<MergedLines> readMergedLines(const std::string& path,
                                    const KeyList& keys,
                                    const Tracking& tracking) {
  return readMergedLines(fileAtPath(path), keys, tracking);
}

Result<MergedLines> readMergedLines(const FileAt& path, const KeyList& keys,
                                    const Tracking& tracking) {
  TRY_ASSIGN(std::optional<FileText> file,
             readFileIfExists(path, mergeRoom(keys)));
  return mergeFileText(std::move(file), keys, tracking);
}

MergedLines mergeFileText(std::optional<FileText> file, const KeyList& keys,
                          const Tracking& tracking) {
  Merge merge = mergeInBuffer(file ? std::move(file->text) : std::string(),
                              keys, mergeRoom(keys), tracking);
  return MergedLines{.text = std::move(merge.text),
                     .changes = std::move(merge.changes),
                     .file = file ? std::optional(file->status) : std::nullopt};
}

KeyChanges changesBetween(std::string_view oldText, const KeyList& keys) {
  const TextLines lines(oldText);
  SeenSet seen(lines.count() + keys.size());
  walkUnique(seen, lines, [](std::string_view, std::string_view line,
                             std::size_t) { return line; });
  FileLinesMet met(seen.size());
  KeyChanges changes;
  walkUnique(
      seen, keys,
      [&](std::string_view, std::string_view key, std::size_t) {
        changes.added.push_back(key);
        return key;
      },
      met);
  changes.unchanged = met.count();
  for (std::size_t i = 0; i < met.lines(); ++i)
    if (!met.met(i))
      changes.removed.emplace_back(seen.texts()[i]);
  return changes;
}

Status fitsReadBack(const std::string& path, std::string_view what,
                    std::size_t size, KeyFileLimits limits,
                    std::string_view fix) {
  if (size <= limits.maxBytes)
    return {};
  return fail(path + ": " + std::string(what) + " would be " +
              std::to_string(size) + " bytes, more than the " +
              limitText(limits.maxBytes) +
              " that the next run reads back: nothing was written; " +
              std::string(fix));
}

} // namespace haldrin
