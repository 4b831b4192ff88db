#include "huge_pages.h"

#include <cstdint>
#include <sys/mman.h>

namespace haldrin {
namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
// MADV_COLLAPSE, which the C library's headers of older systems lack: the
// kernel's number, the same on every architecture.
constexpr int kCollapse = 25;

std::size_t roundUp(std::size_t n, std::size_t unit) {
  return (n + unit - 1) / unit * unit;
}

} // namespace

void adviseHugePages(void* data, std::size_t size) {
  if (size < 2 * kHugePage)
    return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + size;
  // The pages that hold the buffer's first and last bytes are mapped with
  // it: when one of them ends at a 2 MiB boundary, the huge page behind it
  // can take the buffer's head or tail.
  std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  if ((begin & ~(kPage - 1)) % kHugePage == 0)
    first = begin & ~(kPage - 1);
  std::uintptr_t last = end & ~(kHugePage - 1);
  if (((end + kPage - 1) & ~(kPage - 1)) % kHugePage == 0)
    last = (end + kPage - 1) & ~(kPage - 1);
  if (last <= first)
    return;
  // The range holds nothing yet that the advice could change; a refusal
  // (EINVAL where THP is not built in) leaves ordinary pages.
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  // The allocator has written its header into the head's first page
  // already, and a huge page is only given on a fault in a range that has
  // no pages yet: that one page would leave the other 511 of its 2 MiB to
  // fault one by one. Collapsing it now (Linux 6.1 and later; refused
  // elsewhere, and then nothing changes) makes them one huge page.
  if (first < begin)
    ::madvise(reinterpret_cast<void*>(first), kHugePage, kCollapse);
}

std::size_t hugePageCapacity(std::size_t bytes) {
  if (bytes < 2 * kHugePage)
    return bytes;
  // A string's block holds its bytes and a terminating zero; a heap block
  // with a mapping of its own has a header of two words before it. 64 bytes
  // cover both with room to spare.
  constexpr std::size_t kOverhead = 64;
  return roundUp(bytes + kOverhead, kHugePage) - kOverhead;
}

void* allocateLarge(std::size_t bytes) {
  if (bytes < kLargeBlock)
    return ::operator new(bytes);
  const std::size_t whole = roundUp(bytes, kHugePage);
  void* block = ::operator new(whole, std::align_val_t{kHugePage});
  ::madvise(block, whole, MADV_HUGEPAGE);
  return block;
}

void releaseLarge(void* block, std::size_t bytes) noexcept {
  // The unsized forms: sized deallocation is not on in every compiler.
  if (bytes < kLargeBlock)
    ::operator delete(block);
  else
    ::operator delete(block, std::align_val_t{kHugePage});
}

} // namespace haldrin
