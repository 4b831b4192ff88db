// Cleaning keys and merging them into authorized_keys lines on arbitrary
// file contents and keys. Every trimmed, non-empty, first-seen line of the
// old file is kept, in order, followed by the first-seen new keys that the
// file did not hold; the merged text, in the file's buffer or through the
// file, with the keys as they come or cleaned first as a sync cleans them,
// is exactly those lines, each with a line feed. The same merge with a
// ledger and a report is compared with a model of its own: it removes,
// when pruning, the ledger's lines that the keys no longer list, and tells
// what it added, removed, found and recorded.
//
// Input: one separator byte, then the old file's contents and the new keys,
// separated by that byte.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "file_io.h"
#include "fingerprint.h"
#include "fuzz_util.h"
#include "line_list.h"

using namespace haldrin;
using namespace haldrin::fuzz;

namespace {

// The UTF-8 encodings of the characters with the Unicode White_Space
// property, listed here independently of the program's decoder.
const char* const kSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0",
    "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::string trim(std::string s) {
  for (bool changed = true; changed;) {
    changed = false;
    for (const char* space : kSpaces) {
      if (s.starts_with(space)) {
        s.erase(0, std::string_view(space).size());
        changed = true;
      }
      if (s.ends_with(space)) {
        s.erase(s.size() - std::string_view(space).size());
        changed = true;
      }
    }
  }
  return s;
}

void appendFirstSeen(const std::vector<std::string>& entries,
                     std::set<std::string>& seen, LineList& out) {
  for (const std::string& entry : entries) {
    std::string t = trim(entry);
    if (!t.empty() && seen.insert(t).second)
      out.push_back(std::move(t));
  }
}

// A directory of its own for the file, removed when the fuzzer exits.
class ScratchDirectory {
public:
  ScratchDirectory() {
    path_ = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path_ += "/haldrin-fuzz-XXXXXX";
    if (::mkdtemp(path_.data()) == nullptr)
      std::abort();
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

const std::string& scratchDirectory() {
  static const ScratchDirectory dir;
  return dir.path();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0)
    return 0;
  std::vector<std::string> fields =
      splitAt(asText(data + 1, size - 1), static_cast<char>(data[0]));
  const std::string content = fields.front();
  const LineList keys(fields.begin() + 1, fields.end());

  const std::string path = scratchDirectory() + "/authorized_keys";
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    check(static_cast<bool>(fd), "cannot create the scratch file");
    check(::write(fd.get(), content.data(), content.size()) ==
              static_cast<ssize_t>(content.size()),
          "cannot write the scratch file");
  }

  // The file's lines: trailing line feeds dropped, then split at each one.
  std::string_view body = content;
  while (!body.empty() && body.back() == '\n')
    body.remove_suffix(1);
  std::vector<std::string> lines;
  if (!body.empty())
    lines = splitAt(body, '\n');

  LineList expected;
  std::set<std::string> seen;
  appendFirstSeen(lines, seen, expected);
  const std::size_t oldCount = expected.size();
  appendFirstSeen(keys, seen, expected);
  LineList keysFirstSeen;
  std::set<std::string> keysSeen;
  appendFirstSeen(keys, keysSeen, keysFirstSeen);
  const KeyList cleaned = uniqueKeys(KeyList(keys));
  check(cleaned == keysFirstSeen, "keys not cleaned as expected");

  // The text that writeAuthorizedKeys writes: exactly the merged lines.
  std::string oldText;
  for (std::size_t i = 0; i < oldCount; ++i)
    oldText += expected[i] + "\n";
  std::string want;
  for (const std::string& line : expected)
    want += line + "\n";
  const Result<MergedLines> kept = readMergedLines(path, KeyList());
  check(kept.has_value(), "reading failed");
  check(kept->text == oldText, "old lines not kept as they were", content);
  const KeyList keyViews(keys);
  check(mergeLinesInto(content, keyViews).text == want,
        "in-buffer merge is not the merged lines", content);
  check(mergeLinesInto(content, cleaned).text == want,
        "in-buffer merge of cleaned keys is not the merged lines", content);
  const Result<MergedLines> merged = readMergedLines(path, keyViews);
  check(merged.has_value(), "reading to merge failed");
  check(merged->text == want, "merge through the file is not the merged lines",
        merged->text);
  check(mergeLinesInto(content, keyViews).changes.added.empty(),
        "a merge asked for nothing told something", content);

  // The ledger records every other line of the file and every third key;
  // the separator's low bit says whether the merge prunes.
  const Prune prune = (data[0] & 1) != 0 ? Prune::Yes : Prune::No;
  std::set<std::string> ours;
  for (std::size_t i = 0; i < oldCount; i += 2)
    ours.insert(expected[i]);
  for (std::size_t i = 0; i < keysFirstSeen.size(); i += 3)
    ours.insert(keysFirstSeen[i]);
  std::vector<std::string> ledger;
  for (const std::string& line : ours)
    ledger.push_back(lineDigest(line));
  const std::set<std::string> listed(keysFirstSeen.begin(),
                                     keysFirstSeen.end());
  std::string wantText;
  LineList wantRemoved, wantRecorded;
  std::size_t wantUnchanged = 0;
  for (std::size_t i = 0; i < oldCount; ++i) {
    const std::string& line = expected[i];
    const bool recorded = ours.contains(line);
    const bool stillListed = listed.contains(line);
    if (prune == Prune::Yes && recorded && !stillListed) {
      wantRemoved.push_back(line);
      continue;
    }
    wantText += line + "\n";
    if (recorded)
      wantRecorded.push_back(lineDigest(line));
    if (stillListed)
      ++wantUnchanged;
  }
  const LineList wantAdded(expected.begin() + static_cast<std::ptrdiff_t>(oldCount),
                           expected.end());
  for (const std::string& key : wantAdded) {
    wantText += key + "\n";
    wantRecorded.push_back(lineDigest(key));
  }
  const Tracking tracking{.ledger = &ledger, .prune = prune};
  const Result<MergedLines> tracked = readMergedLines(path, keyViews, tracking);
  check(tracked.has_value(), "reading to merge with a ledger failed");
  const Merge inMemory = mergeLinesInto(content, keyViews, tracking);
  check(inMemory.text == tracked->text,
        "tracked merge differs in memory and through the file", content);
  for (const KeyChanges* changes : {&tracked->changes, &inMemory.changes}) {
    check(LineList(changes->added.begin(), changes->added.end()) == wantAdded,
          "added keys not as the model's", content);
    check(changes->removed == wantRemoved, "removed lines not as the model's",
          content);
    check(changes->unchanged == wantUnchanged,
          "unchanged count not as the model's", content);
    check(changes->recorded == wantRecorded, "recorded digests not as the model's",
          content);
  }
  check(tracked->text == wantText, "tracked merge is not the model's text",
        tracked->text);
  check(prune == Prune::Yes || tracked->text == want,
        "a merge that does not prune changed the text", content);
  return 0;
}
