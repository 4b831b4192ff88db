#include "seen_set.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace haldrin {
namespace {

using namespace std::string_literals;

// find and then claim what is new, as the walks do: true when `text` was
// new. `hash` stands in for SeenSet::hashOf, so that collisions can be made.
bool add(SeenSet& seen, std::string_view text, std::size_t hash) {
  SeenSet::Slot* slot = seen.find(text, hash);
  if (slot == nullptr)
    return false;
  seen.claim(*slot, text, hash);
  return true;
}

bool add(SeenSet& seen, std::string_view text) {
  return add(seen, text, SeenSet::hashOf(text));
}

TEST(SeenSetTest, TellsNewTextsFromRepeats) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<bool> fresh;
  };
  const Case cases[] = {
      {{}, {}},
      {{"a"}, {true}},
      {{"a", "a", "b", "a", "b"}, {true, false, true, false, false}},
      // Bytes, not characters or words: case, spaces, NUL and prefixes
      // count.
      {{"a", "A", "a ", " a", "a\0"s, "a\0"s, ""},
       {true, true, true, true, true, false, true}},
      {{"", ""}, {true, false}},
      {{"ssh-ed25519 AAAA", "ssh-ed25519 AAA", "ssh-ed25519 AAAA"},
       {true, true, false}},
  };
  for (const Case& c : cases) {
    SeenSet seen(c.texts.size());
    std::vector<bool> fresh;
    std::vector<std::string_view> kept;
    for (const std::string& text : c.texts) {
      fresh.push_back(add(seen, text));
      if (fresh.back())
        kept.emplace_back(text);
    }
    EXPECT_EQ(fresh, c.fresh) << testing::PrintToString(c.texts);
    EXPECT_EQ(std::vector<std::string_view>(seen.texts().begin(), seen.texts().end()), kept);
    EXPECT_EQ(seen.size(), kept.size());
    EXPECT_EQ(seen.capacity(), c.texts.size());
  }
}

TEST(SeenSetTest, TextsThatCollideInTheHashStayApart) {
  // Hashes that meet in the same slot with the same upper half, in the same
  // slot with different upper halves, and in neighbouring slots, so that
  // probes run across each other.
  const std::size_t upper = std::size_t{0x9e3779b9} << 32;
  const std::vector<std::function<std::size_t(std::size_t)>> hashes = {
      [](std::size_t) { return std::size_t{0}; },
      [upper](std::size_t) { return upper | 5; },
      [](std::size_t i) { return (i << 32) | 7; },
      [upper](std::size_t i) { return upper | (i % 3); },
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i)
    texts.push_back("key" + std::to_string(i));
  for (std::size_t h = 0; h < hashes.size(); ++h) {
    SeenSet seen(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_TRUE(add(seen, texts[i], hashes[h](i))) << h << " " << i;
    // Each repeat meets the others on its way and is still found, at its
    // own place among the texts.
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::size_t held = texts.size();
      EXPECT_EQ(seen.find(texts[i], hashes[h](i), &held), nullptr)
          << h << " " << i;
      EXPECT_EQ(held, i) << h;
    }
    // A text that is not in the set, with a hash that one of them has.
    std::size_t untouched = texts.size();
    EXPECT_NE(seen.find("key", hashes[h](0), &untouched), nullptr) << h;
    EXPECT_EQ(untouched, texts.size()) << h;
    EXPECT_EQ(seen.texts().size(), texts.size());
  }
}

TEST(SeenSetTest, FillsToTheAnnouncedSize) {
  for (const std::size_t capacity :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{10},
        std::size_t{11}, std::size_t{16}, std::size_t{22}, std::size_t{1000}}) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < capacity; ++i)
      texts.push_back(std::to_string(i));
    SeenSet seen(capacity);
    for (const std::string& text : texts)
      EXPECT_TRUE(add(seen, text)) << capacity << " " << text;
    EXPECT_EQ(seen.size(), capacity);
    // Full: every text is still found, and a new one still finds its
    // (free) slot, though it may no longer be claimed.
    for (const std::string& text : texts)
      EXPECT_FALSE(add(seen, text)) << capacity << " " << text;
    EXPECT_NE(seen.find("new", SeenSet::hashOf("new")), nullptr) << capacity;
    EXPECT_EQ(seen.size(), capacity);
  }
}

TEST(SeenSetTest, HoldsTheViewItIsGivenInTheClaim) {
  // The text found and the text claimed may lie in different places: the
  // set compares against the claimed one from then on.
  std::string found = "k1";
  const std::string claimed = "k1";
  SeenSet seen(2);
  const std::size_t hash = SeenSet::hashOf(found);
  SeenSet::Slot* slot = seen.find(found, hash);
  ASSERT_NE(slot, nullptr);
  seen.claim(*slot, claimed, hash);
  found = "zz";
  EXPECT_EQ(seen.find("k1", hash), nullptr);
  ASSERT_EQ(seen.texts().size(), 1u);
  EXPECT_EQ(seen.texts()[0].data(), claimed.data());
}

TEST(SeenSetDeathTest, MoreTextsThanAnnouncedEndTheProgram) {
  EXPECT_DEATH(
      {
        SeenSet seen(1);
        add(seen, "a");
        add(seen, "b");
      },
      "");
  EXPECT_DEATH(SeenSet(std::size_t{UINT32_MAX} + 1), "");
}

} // namespace
} // namespace haldrin
