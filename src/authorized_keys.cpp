#include "authorized_keys.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "file_io.h"
#include "path.h"
#include "text.h"

namespace haldrin {
namespace {

// The seen-set of uniqueStrings and mergeUniqueLines: the distinct trimmed
// lines met so far, in the order they were first met.
//
// An open-addressing table sized once for all the entries of a walk: with
// tens of thousands of keys, the node allocations and scattered bucket
// chains of std::unordered_set cost more than hashing the keys themselves.
// The walk hashes a batch of entries first and prefetches their slots, so
// that the cache misses of one batch overlap instead of queueing.
class UniqueLines {
public:
  // Room for a walk over `entries` entries in all.
  explicit UniqueLines(std::size_t entries) {
    std::size_t size = 16;
    while (size < entries + entries / 2)
      size *= 2;
    slots_.resize(size);
    kept_.reserve(entries);
  }

  // For each entry of `entries` in order: trims it, and unless the result
  // is blank or already seen, calls keep(entry, trimmed) and adds the text
  // that keep returns (equal to `trimmed`, where it is to stay) to the set.
  // The set refers to those texts: they must not change or move while it is
  // in use. keep may move an entry's bytes, but only within the entry
  // itself and the entries before it.
  template <typename Entries, typename Keep>
  void walk(Entries& entries, Keep&& keep) {
    using Entry = std::remove_reference_t<decltype(*std::begin(entries))>;
    struct Pending {
      Entry* entry;
      std::string_view text;
      std::size_t hash;
    };
    constexpr std::size_t kBatch = 16;
    std::array<Pending, kBatch> batch;
    auto it = std::begin(entries);
    const auto end = std::end(entries);
    while (it != end) {
      std::size_t count = 0;
      for (; count < kBatch && it != end; ++it) {
        const std::string_view trimmed = trimSpace(*it);
        if (trimmed.empty())
          continue;
        const std::size_t hash = std::hash<std::string_view>{}(trimmed);
        __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
        batch[count++] = Pending{&*it, trimmed, hash};
      }
      for (std::size_t i = 0; i < count; ++i) {
        const Pending& p = batch[i];
        Slot* free = find(p.text, p.hash);
        if (free != nullptr)
          claim(*free, keep(*p.entry, p.text), p.hash);
      }
    }
  }

  // The distinct trimmed lines, in the order they were first met.
  const std::vector<std::string_view>& kept() const { return kept_; }

private:
  // A hash's upper half, to tell most different lines apart without
  // looking at them, and the line's place in kept_ plus one (0: free).
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t keptPlusOne = 0;
  };

  static std::uint32_t tagOf(std::size_t hash) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
  }

  // The free slot for `text` when it is new; null when it was seen.
  Slot* find(std::string_view text, std::size_t hash) {
    if ((kept_.size() + 1) * 3 > slots_.size() * 2)
      grow();
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = tagOf(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.keptPlusOne == 0)
        return &slot;
      if (slot.tag == tag && kept_[slot.keptPlusOne - 1] == text)
        return nullptr;
    }
  }

  void claim(Slot& slot, std::string_view text, std::size_t hash) {
    kept_.push_back(text);
    slot = Slot{tagOf(hash), static_cast<std::uint32_t>(kept_.size())};
  }

  // Only for a walk longer than announced. The slots keep no full hash, so
  // the kept lines are hashed again.
  void grow() {
    std::vector<Slot> bigger(slots_.size() * 2);
    const std::size_t mask = bigger.size() - 1;
    for (const Slot& slot : slots_) {
      if (slot.keptPlusOne == 0)
        continue;
      std::size_t i =
          std::hash<std::string_view>{}(kept_[slot.keptPlusOne - 1]) & mask;
      while (bigger[i].keptPlusOne != 0)
        i = (i + 1) & mask;
      bigger[i] = slot;
    }
    slots_.swap(bigger);
  }

  std::vector<Slot> slots_;
  std::vector<std::string_view> kept_;
};

// Cuts `s` down to `trimmed`, a view into it.
void keepOnly(std::string& s, std::string_view trimmed) {
  if (trimmed.size() == s.size())
    return;
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - s.data());
  s.erase(begin + trimmed.size());
  s.erase(0, begin);
}

// uniqueStrings over `first` and then `second`, with one seen-set. The kept
// strings are trimmed in place and moved down within `first`, then the
// kept ones of `second` after them: no string is copied, and no list but
// `first` is needed.
LineList uniqueOf(LineList& first, LineList& second) {
  const std::size_t total = first.size() + second.size();
  UniqueLines unique(total);
  std::vector<bool> kept(total);
  for (LineList* list : {&first, &second}) {
    const std::string* base = list->data();
    const std::size_t offset = list == &first ? 0 : first.size();
    unique.walk(*list, [&](std::string& entry, std::string_view trimmed) {
      kept[offset + static_cast<std::size_t>(&entry - base)] = true;
      return trimmed;
    });
  }
  // The set's views are used once more, each for its own entry before that
  // entry moves; entries that move never land on one still to be used.
  const std::vector<std::string_view>& texts = unique.kept();
  const std::size_t firstSize = first.size();
  std::size_t next = 0;
  std::size_t end = 0;
  for (std::size_t i = 0; i < firstSize; ++i) {
    if (!kept[i])
      continue;
    keepOnly(first[i], texts[next++]);
    if (end != i)
      first[end] = std::move(first[i]);
    ++end;
  }
  first.erase(first.begin() + static_cast<std::ptrdiff_t>(end), first.end());
  first.reserve(texts.size());
  for (std::size_t i = 0; i < second.size(); ++i) {
    if (!kept[firstSize + i])
      continue;
    keepOnly(second[i], texts[next++]);
    first.push_back(std::move(second[i]));
  }
  return std::move(first);
}

// The whole file with room for `room` more bytes, or nothing when it does
// not exist (ENOENT only).
Result<std::optional<std::string>> readIfExists(const std::string& path,
                                                std::size_t room) {
  Result<std::string> content = readFile(path, room);
  if (!content) {
    if (content.error().sysErrno() == ENOENT)
      return std::optional<std::string>();
    return fail(std::move(content.error()));
  }
  return std::optional<std::string>(std::move(*content));
}

// The lines of a file's text, as views into it: trailing line feeds
// removed, then split at every line feed; none for a text that is empty
// after that.
std::vector<std::string_view> splitLines(std::string_view text) {
  while (!text.empty() && text.back() == '\n')
    text.remove_suffix(1);
  std::vector<std::string_view> lines;
  if (text.empty())
    return lines;
  const auto breaks = std::count(text.begin(), text.end(), '\n');
  lines.reserve(static_cast<std::size_t>(breaks) + 1);
  for (;;) {
    const std::size_t lf = text.find('\n');
    lines.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos)
      return lines;
    text.remove_prefix(lf + 1);
  }
}

// The new contents of authorized_keys: the lines of the file's `text` and
// then `keys`, each trimmed, without blanks and repeats, each followed by a
// line feed. Built in the file's own buffer, which must have room for one
// line feed and all of `keys` with a line feed each: a kept line and its
// line feed are moved down over the bytes of the lines before it, never
// onto a line still to be read.
std::string mergedContent(std::string text, const LineList& keys) {
  // Every line then has a line feed of its own to be moved with it; a line
  // feed more or less at the end makes no line.
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  const std::vector<std::string_view> lines = splitLines(text);
  UniqueLines merge(lines.size() + keys.size());
  char* const base = text.data();
  std::size_t end = 0;
  merge.walk(lines, [base, &end](std::string_view, std::string_view line) {
    char* const to = base + end;
    std::memmove(to, line.data(), line.size());
    to[line.size()] = '\n';
    end += line.size() + 1;
    return std::string_view(to, line.size());
  });
  text.resize(end);
  // Within the capacity: the views of the lines kept so far stay valid.
  merge.walk(keys, [&text](const std::string&, std::string_view key) {
    text += key;
    text += '\n';
    return key;
  });
  return text;
}

} // namespace

LineList uniqueStrings(LineList list) {
  LineList none;
  return uniqueOf(list, none);
}

LineList mergeUniqueLines(LineList first, LineList second) {
  return uniqueOf(first, second);
}

Result<LineList> readLinesIfExists(const std::string& path) {
  TRY_ASSIGN(const std::optional<std::string> text, readIfExists(path, 0));
  if (!text)
    return LineList{};
  const std::vector<std::string_view> lines = splitLines(*text);
  UniqueLines unique(lines.size());
  unique.walk(lines, [](std::string_view, std::string_view line) {
    return line;
  });
  return LineList(unique.kept().begin(), unique.kept().end());
}

Status writeAuthorizedKeys(const std::string& path, const LineList& keys) {
  // readLinesIfExists and mergeUniqueLines in one walk, done in the buffer
  // that the file is read into: with tens of thousands of keys, line lists
  // would copy every line twice and need two more buffers of the file's
  // size.
  std::size_t room = 1;
  for (const std::string& key : keys)
    room += key.size() + 1;
  TRY_ASSIGN(std::optional<std::string> text, readIfExists(path, room));
  if (!text) {
    text.emplace();
    text->reserve(room);
    adviseHugePages(text->data(), text->capacity());
  }
  const std::string content = mergedContent(std::move(*text), keys);
  if (content.empty())
    return {};
  TRY(createParentDirectories(path));

  // The old file's permission bits carry over (never its set-ID or sticky
  // bits). So do its owner and group: when root syncs another account's
  // file, a root-owned 0600 result would lock that account out, because the
  // SSH daemon reads the file as the account.
  ReplaceRequest request{.path = path,
                         .prefix = ".authorized_keys.",
                         .content = content,
                         .mode = 0600,
                         .owner = std::nullopt};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    request.mode = st.st_mode & 0777;
    request.owner = FileOwner{st.st_uid, st.st_gid};
  }
  return replaceFileAtomically(request);
}

std::string defaultAuthorizedKeysPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || trimSpace(home).empty())
    return ".ssh/authorized_keys";
  return joinPath(home, ".ssh/authorized_keys");
}

} // namespace haldrin
