// Memory that a sync of tens of thousands of keys fills at once: the answer,
// the file, and the arrays of views and hashes over them. Filling fresh
// memory costs a page fault per 4 KiB page, and on a virtual machine a fault
// costs microseconds, more than the work done on the page; with transparent
// huge pages it is one fault per 2 MiB.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace haldrin {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Asks for transparent huge pages behind the whole 2 MiB pages of
// [data, data + size), when that is at least 4 MiB; smaller buffers keep
// ordinary pages. An end of the buffer whose 4 KiB page reaches a 2 MiB
// boundary counts up to it (as for a heap block that has a mapping of its
// own, from hugePageCapacity, behind the allocator's few bytes of header);
// other unaligned ends keep ordinary pages. Only advice: ignored where the
// kernel does not allow it, never an error, and the contents are
// unaffected.
void adviseHugePages(void* data, std::size_t size);

// The capacity to reserve for a string of at least `bytes` that is to be
// advised: for 4 MiB and more, rounded up so that the heap block holding
// it, header included, fills whole 2 MiB pages, and its tail can take a huge
// page too; smaller sizes as they are. Only what is written is ever backed
// by memory.
std::size_t hugePageCapacity(std::size_t bytes);

// Blocks of 1 MiB and more: whole 2 MiB pages, on a 2 MiB boundary, advised
// for huge pages; smaller ones from the ordinary heap.
void* allocateLarge(std::size_t bytes);
void releaseLarge(void* block, std::size_t bytes) noexcept;

// The allocator of the arrays a walk over every key and line fills.
template <typename T> struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U> HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T))
      throw std::bad_array_new_length();
    return static_cast<T*>(allocateLarge(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept {
    releaseLarge(block, n * sizeof(T));
  }

  template <typename U> bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

template <typename T> using LargeVector = std::vector<T, HugePageAllocator<T>>;

} // namespace haldrin
