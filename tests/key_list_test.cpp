// Keys held as views: the bytes they look at must go wherever the list goes,
// whether they came in one buffer or as copies.
#include "key_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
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
  // Only the list keeps the owner of the bytes alive, through its moves:
  // the sanitizer build catches a view left behind.
  for (const std::string& buffer : {std::string("ab cd"),
                                   std::string(4096, 'k')}) {
    auto bytes = std::make_shared<const std::string>(buffer);
    KeyList list = KeyList::keeping(bytes);
    const std::string_view held = *bytes;
    bytes.reset();
    list.addView(held.substr(0, 2));
    list.addCopy("copied");
    list.addView({});
    KeyList moved = std::move(list);
    KeyList assigned;
    assigned = std::move(moved);
    EXPECT_THAT(assigned, ElementsAre(buffer.substr(0, 2), "copied", ""));
    EXPECT_TRUE(within(assigned[0], held));
  }
}

TEST(KeyList, CloneOwnsItsBytesAndComparesByContent) {
  auto bytes = std::make_shared<const std::string>("one two");
  KeyList original = KeyList::keeping(bytes);
  original.addView(std::string_view(*bytes).substr(0, 3));
  bytes.reset();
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

TEST(KeyList, DecodedKeysOutliveTheDecoder) {
  // The keys are views into the decoded strings, which the list keeps
  // through its moves when the decoder is gone: the sanitizer build
  // catches a view left behind.
  KeyList kept;
  {
    KeysDecoder decoder;
    decoder.feed(
        R"(["ssh-ed25519 AAAA a", "b\"c", null, "\u00e9 x", "ssh-rsa B"])");
    auto keys = decoder.finish();
    ASSERT_TRUE(keys) << keys.error().text();
    KeyList moved = std::move(*keys);
    kept = std::move(moved);
  }
  EXPECT_THAT(kept, ElementsAre("ssh-ed25519 AAAA a", "b\"c", "", "\xc3\xa9 x",
                                "ssh-rsa B"));
}

} // namespace
} // namespace haldrin
