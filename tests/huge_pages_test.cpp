// Memory for large buffers: the blocks and capacities that let them take
// huge pages, and that the advice never changes what a buffer holds.
#include "huge_pages.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>

namespace haldrin {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(HugePages, CapacitiesFillWholeHugePagesFromFourMiB) {
  for (const std::size_t bytes :
       {std::size_t{0}, std::size_t{1}, 4 * kMiB - 1, 4 * kMiB,
        4 * kMiB + 1, 20 * kMiB + 12345, 64 * kMiB}) {
    const std::size_t capacity = hugePageCapacity(bytes);
    EXPECT_GE(capacity, bytes);
    if (bytes < 4 * kMiB) {
      EXPECT_EQ(capacity, bytes);
    } else {
      EXPECT_EQ((capacity + 64) % kHugePage, 0u) << bytes;
      EXPECT_LT(capacity - bytes, kHugePage) << bytes;
    }
  }
}

TEST(HugePages, LargeBlocksStartOnAHugePageAndHoldWhatIsWritten) {
  for (const std::size_t bytes : {std::size_t{100}, kMiB - 1, kMiB,
                                  3 * kMiB + 5}) {
    auto* block = static_cast<unsigned char*>(allocateLarge(bytes));
    ASSERT_NE(block, nullptr);
    if (bytes >= kMiB) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kHugePage, 0u);
    }
    for (std::size_t i = 0; i < bytes; ++i)
      block[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(block[bytes - 1], static_cast<unsigned char>(bytes - 1));
    releaseLarge(block, bytes);
  }
  LargeVector<std::size_t> numbers(kMiB);
  std::iota(numbers.begin(), numbers.end(), std::size_t{0});
  numbers.resize(3 * kMiB);
  EXPECT_EQ(numbers[kMiB - 1], kMiB - 1);
  EXPECT_EQ(numbers.back(), 0u);
}

TEST(HugePages, AdviceLeavesTheContentsAsTheyAre) {
  // Every start within and around a page boundary, over buffers too small
  // and large enough for advice.
  for (const std::size_t size : {3 * kMiB, 9 * kMiB}) {
    std::string buffer(size + 8192, '\0');
    for (std::size_t i = 0; i < buffer.size(); ++i)
      buffer[i] = static_cast<char>(i * 7);
    const std::string before = buffer;
    for (const std::size_t offset : {0, 1, 4095, 4096, 4097})
      adviseHugePages(buffer.data() + offset, size);
    EXPECT_EQ(buffer, before);
  }
}

} // namespace
} // namespace haldrin
