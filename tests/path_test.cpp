#include "path.h"

#include <gtest/gtest.h>

namespace haldrin {
namespace {

TEST(PathTest, CleansLexically) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/", "a/b"},
      {"/home/u//.ssh/./authorized_keys", "/home/u/.ssh/authorized_keys"},
      {"./haldrin-client/state.json", "haldrin-client/state.json"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"a/..", "."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, JoinsAndFindsParent) {
  EXPECT_EQ(joinPath("/home/u/", ".ssh/authorized_keys"),
            "/home/u/.ssh/authorized_keys");
  EXPECT_EQ(joinPath(".", "haldrin-client", "state.json"),
            "haldrin-client/state.json");
  EXPECT_EQ(parentDirectory("/a/b/c"), "/a/b");
  EXPECT_EQ(parentDirectory("/c"), "/");
  EXPECT_EQ(parentDirectory("c"), ".");
}

} // namespace
} // namespace haldrin
