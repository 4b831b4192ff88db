// Keys held as views: the bytes they look at must go wherever the list goes,
// whether they came in one buffer or as copies.
#include "key_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keys_decoder.h"

namespace haldrin {
namespace {

using ::testing::ElementsAre;

// Whether `key` lies within `buffer`.
bool within(std::string_view key, std::string_view buffer) {
  return key.data() >= buffer.data() &&
         key.data() + key.size() <= buffer.data() + buffer.size();
}

TEST(KeyList, ViewsSurviveMovesOfTheList) {
  // A buffer short enough to sit inside a string object would move with
  // it; the sanitizer build catches a view left behind.
  for (const std::string& buffer : {std::string("ab cd"),
                                   std::string(4096, 'k')}) {
    KeyList list = KeyList::over(buffer);
    const std::string_view held = list.buffer();
    list.addView(held.substr(0, 2));
    list.addCopy("copied");
    list.addView({});
    KeyList moved = std::move(list);
    KeyList assigned;
    assigned = std::move(moved);
    EXPECT_THAT(assigned, ElementsAre(buffer.substr(0, 2), "copied", ""));
    EXPECT_TRUE(within(assigned[0], assigned.buffer()));
  }
}

TEST(KeyList, CloneOwnsItsBytesAndComparesByContent) {
  KeyList original = KeyList::over("one two");
  original.addView(original.buffer().substr(0, 3));
  original.addCopy("three");
  KeyList copy = original.clone();
  original = KeyList{"other"};
  EXPECT_THAT(copy, ElementsAre("one", "three"));
  EXPECT_EQ(copy, (KeyList{"one", "three"}));
  EXPECT_EQ(copy, (std::vector<std::string>{"one", "three"}));
  EXPECT_FALSE(copy == (KeyList{"one"}));
  EXPECT_FALSE(copy == (std::vector<std::string>{"one", "thre"}));
  EXPECT_EQ(copy.strings(), (std::vector<std::string>{"one", "three"}));
}

TEST(KeyList, KeptHashesGoWithTheKeysTheyWereMadeFor) {
  KeyList list{"a", "b"};
  list.keepHashes({1, 2});
  EXPECT_THAT(list.hashes(), ElementsAre(1u, 2u));
  EXPECT_EQ(list.clone().hashes(), list.hashes());
  // A count that does not match is not kept; any change drops them.
  list.keepHashes({1});
  EXPECT_TRUE(list.hashes().empty());
  list.keepHashes({1, 2});
  list.addCopy("c");
  EXPECT_TRUE(list.hashes().empty());
  list.keepHashes({1, 2, 3});
  list.assignViews({list[0]});
  EXPECT_TRUE(list.hashes().empty());
}

TEST(KeyList, DecodedPlainKeysAreViewsIntoTheAnswer) {
  // Keys without escapes are read where they arrived; a key with escapes
  // or non-ASCII text is decoded into a copy of its own, and a null is an
  // empty key.
  KeysDecoder decoder;
  decoder.feed(R"(["ssh-ed25519 AAAA a", "b\"c", null, "é x", "ssh-rsa B"])");
  auto keys = decoder.finish();
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_THAT(*keys, ElementsAre("ssh-ed25519 AAAA a", "b\"c", "", "é x",
                                 "ssh-rsa B"));
  EXPECT_TRUE(within((*keys)[0], keys->buffer()));
  EXPECT_FALSE(within((*keys)[1], keys->buffer()));
  EXPECT_TRUE(within((*keys)[4], keys->buffer()));
}

} // namespace
} // namespace haldrin
