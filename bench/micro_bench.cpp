// Microbenchmarks of the work one sync does besides the request itself:
// decoding the keys answer, cleaning and merging the key lists, and writing
// the state file and authorized_keys. bench/run prints the ratios that the
// performance targets are stated in.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <malloc.h>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "authorized_keys.h"
#include "file_io.h"
#include "keys_decoder.h"
#include "line_list.h"
#include "state_file.h"

// Every allocation through operator new is counted, so that a benchmark
// can show how many a routine makes per run (see allocationsDuring).
namespace {
std::atomic<std::uint64_t> gAllocations{0};
std::atomic<std::uint64_t> gAllocatedBytes{0};

// Out of line, so that the compiler does not see malloc and free paired
// with new and delete where they are inlined, and warn.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
} // namespace

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gAllocatedBytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gAllocatedBytes.fetch_add(size, std::memory_order_relaxed);
  auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return operator new(size, align);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}

namespace {

using haldrin::LineList;

// The allocations (count and bytes) that `run` makes.
template <typename Run>
std::pair<std::uint64_t, std::uint64_t> allocationsDuring(Run&& run) {
  auto count = gAllocations.load();
  auto bytes = gAllocatedBytes.load();
  run();
  return {gAllocations.load() - count, gAllocatedBytes.load() - bytes};
}

// A key line shaped like an ssh-rsa 2048 public key (about 400 bytes), from
// a fixed pseudo-random sequence so every run sees the same input.
std::string syntheticKey(std::uint64_t n) {
  static constexpr char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint64_t x = n * 0x9E3779B97F4A7C15ull + 1;
  std::string key = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ";
  for (int i = 0; i < 334; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    key += kBase64[x & 63];
  }
  key += " user";
  key += std::to_string(n);
  key += "@bench";
  return key;
}

LineList keyLines(std::size_t count, std::uint64_t first) {
  LineList lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    lines.push_back(syntheticKey(first + i));
  return lines;
}

std::string keysJson(std::size_t count) {
  std::string json = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0)
      json += ',';
    json += '"';
    json += syntheticKey(i);
    json += '"';
  }
  json += ']';
  return json;
}

// libcurl hands the body over in pieces of at most 16 KiB.
constexpr std::size_t kChunk = 16 * 1024;

// `body` decoded as it arrives from libcurl, in kChunk pieces.
haldrin::Result<haldrin::KeyList> decodeInPieces(std::string_view body) {
  haldrin::KeysDecoder decoder;
  decoder.reserve(body.size());
  while (!body.empty() && !decoder.feed(body.substr(0, kChunk)))
    body.remove_prefix(std::min(kChunk, body.size()));
  return decoder.finish();
}

void BM_KeysDecoder(benchmark::State& state) {
  const std::string body = keysJson(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto keys = decodeInPieces(body);
    if (!keys || keys->size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("decoder failed");
    benchmark::DoNotOptimize(keys);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_KeysDecoder)->Arg(500)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The work of a sync between the network and the disk, in memory: the body
// decoded as it arrives in 16 KiB pieces, the keys cleaned, and the new
// authorized_keys text assembled from the file's text and the keys. Argument 1 is the state of
// the file: 0 for a first sync (1,000 other lines, every key new), 1 for the
// steady state (those lines and every key already there). The counters
// show the allocations of one run: they must not grow with the keys.
void BM_SyncInMemory(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool steady = state.range(1) != 0;
  const std::string body = keysJson(count);
  std::string file;
  for (const std::string& line : keyLines(1000, 1'000'000))
    file += line + "\n";
  if (steady) {
    for (std::size_t i = 0; i < count; ++i)
      file += syntheticKey(i) + "\n";
  }
  auto sync = [&] {
    auto decoded = decodeInPieces(body);
    if (!decoded)
      return std::string();
    // Cleaned as fetchKeys hands them over: trimmed, without repeats.
    const haldrin::KeyList keys = haldrin::uniqueKeys(std::move(*decoded));
    if (keys.size() != count)
      return std::string();
    // The file's text as readFile leaves it: in a buffer with room to
    // spare, taken and advised for huge pages as readFile takes it.
    std::string text;
    text.reserve(file.size() + body.size() + count + 1);
    haldrin::adviseHugePages(text.data(), text.capacity());
    text = file;
    return haldrin::mergeLinesInto(std::move(text), keys).text;
  };
  const std::size_t expected = file.size() + (steady ? 0 : body.size());
  for (auto _ : state) {
    auto merged = sync();
    if (merged.empty() || merged.size() > expected)
      state.SkipWithError("the in-memory sync failed");
    benchmark::DoNotOptimize(merged);
  }
  auto [allocations, bytes] = allocationsDuring([&] {
    auto merged = sync();
    benchmark::DoNotOptimize(merged);
  });
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["allocated_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_SyncInMemory)
    ->Args({50'000, 0})
    ->Args({50'000, 1})
    ->ArgNames({"keys", "steady"})
    ->Unit(benchmark::kMillisecond);

// The list a service might send: every tenth entry repeats an earlier one,
// every seventh has white space around it.
LineList messyList(std::size_t count) {
  LineList lines = keyLines(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 10 == 9)
      lines[i] = lines[i / 2];
    if (i % 7 == 3)
      lines[i] = "  " + lines[i] + "\r";
  }
  return lines;
}

// The key list the merge takes, made from `lines`. The one place that
// knows the list's type, so that a change of it is made here alone.
haldrin::KeyList makeKeyList(const LineList& lines) {
  return haldrin::KeyList(lines);
}

// The cleaning of the keys that fetchKeys hands over: trimmed, blanks and
// repeats dropped, the hash of each kept for the merge. The list is made
// before the clock starts, and the cleaned one freed after it stops.
void BM_UniqueKeys(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const LineList input = messyList(count);
  for (auto _ : state) {
    auto keys = makeKeyList(input);
    const auto start = std::chrono::steady_clock::now();
    auto unique = haldrin::uniqueKeys(std::move(keys));
    const auto stop = std::chrono::steady_clock::now();
    if (unique.size() != count - count / 10)
      state.SkipWithError("the cleaning lost or kept repeated keys");
    benchmark::DoNotOptimize(unique);
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UniqueKeys)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The merge of a sync: `count` lines in all, the file's lines (four
// fifths, as one text) and the service's keys (one fifth), half of which
// the file already holds; nothing pruned and no ledger, as a plain sync
// merges, but with the report that --verbose asks for, so that the counts
// can be checked. The file's text is copied into a buffer with room for
// the merge, as readFile leaves it, before the clock starts; the new text
// and the lists of changes it returns are freed after the clock stops.
void BM_Merge(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const LineList existing = keyLines(count - count / 5, 0);
  const auto keys =
      makeKeyList(keyLines(count / 5, existing.size() - count / 10));
  std::string file;
  for (const std::string& line : existing)
    file += line + "\n";
  std::size_t room = 1;
  for (const std::string_view key : keys)
    room += key.size() + 1;
  for (auto _ : state) {
    std::string text;
    text.reserve(file.size() + room);
    haldrin::adviseHugePages(text.data(), text.capacity());
    text = file;
    const auto start = std::chrono::steady_clock::now();
    auto merged = haldrin::mergeLinesInto(std::move(text), keys,
                                          haldrin::Tracking{.report = true});
    const auto stop = std::chrono::steady_clock::now();
    if (merged.changes.added.size() != keys.size() - count / 10 ||
        merged.changes.unchanged != count / 10)
      state.SkipWithError("the merge lost or repeated lines");
    benchmark::DoNotOptimize(merged);
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Merge)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor under the list routines: reading every line once, as hashing
// it does, over as many lines of the same shape as BM_Merge takes; the
// report holds the merge's growth from 10,000 to 100,000 lines against
// this one's. 10,000 lines (4 MB) stay in the processor's caches between
// iterations, 100,000 (40 MB) do not, so even this grows faster than the
// number of lines.
void BM_HashOnly(benchmark::State& state) {
  const LineList lines = keyLines(static_cast<std::size_t>(state.range(0)), 0);
  for (auto _ : state) {
    std::size_t sum = 0;
    for (const std::string& line : lines)
      sum += std::hash<std::string_view>{}(line);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashOnly)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

// A directory of its own, removed at the end.
class ScratchDir {
public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "haldrin-bench.XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty())
      std::filesystem::remove_all(path_, ignored);
  }
  bool ok() const { return !path_.empty(); }
  std::string file(const std::string& name) const {
    return (path_ / name).string();
  }

private:
  std::filesystem::path path_;
};

haldrin::state benchState() {
  haldrin::state s;
  s.APIBaseURL = "https://api.haldrin.io/";
  s.UserKey = "AbCd1234";
  s.ServerKey = "Zx9-_.~q";
  s.Name = "bench-host.example.org";
  s.CreatedAt = haldrin::Timestamp{1'700'000'000, 123'456'789};
  return s;
}

void BM_SerializeState(benchmark::State& state) {
  const haldrin::state s = benchState();
  for (auto _ : state)
    benchmark::DoNotOptimize(haldrin::serializeState(s));
}
BENCHMARK(BM_SerializeState);

// The whole writer: serialise, create, write, flush, rename, flush the
// directory. Dominated by the file system; see the README.
void BM_SaveState(benchmark::State& state) {
  ScratchDir dir;
  if (!dir.ok()) {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  const std::string path = dir.file("haldrin-client/state.json");
  const haldrin::state s = benchState();
  for (auto _ : state) {
    if (!haldrin::saveState(path, s))
      state.SkipWithError("saveState failed");
  }
}
BENCHMARK(BM_SaveState)->Unit(benchmark::kMicrosecond);

// writeAuthorizedKeys into a file of 1,000 lines, as in the end-to-end runs.
void BM_WriteAuthorizedKeys(benchmark::State& state) {
  ScratchDir dir;
  if (!dir.ok()) {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  const std::string path = dir.file(".ssh/authorized_keys");
  const LineList existing = keyLines(1000, 1'000'000);
  const auto keys =
      makeKeyList(keyLines(static_cast<std::size_t>(state.range(0)), 0));
  std::string base;
  for (const std::string& line : existing)
    base += line + "\n";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::create_directories(dir.file(".ssh"));
    {
      std::FILE* f = std::fopen(path.c_str(), "w");
      if (f != nullptr) {
        std::fwrite(base.data(), 1, base.size(), f);
        std::fclose(f);
      }
    }
    state.ResumeTiming();
    if (!haldrin::writeAuthorizedKeys(
            path, keys, haldrin::Deadline::after(std::chrono::seconds(10))))
      state.SkipWithError("writeAuthorizedKeys failed");
  }
}
BENCHMARK(BM_WriteAuthorizedKeys)
    ->Arg(20)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  // Freed memory stays in the process and is reused, for every size alike:
  // these figures time the routines, not the kernel's first touch of fresh
  // pages, which depends on how earlier iterations happened to free their
  // memory. The end-to-end figures include that cost. No block is mapped
  // on its own: glibc caps the threshold for that at 32 MiB, and the text
  // a merge of 100,000 lines builds (36 MB) would otherwise be mapped and
  // unmapped in every iteration, and its 9,000 page faults timed (about
  // 15 us each on a virtual machine) where the 10,000-line merge has none.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_MAX, 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
