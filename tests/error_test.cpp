/*
 * Checks that an error keeps its text, its cause and its errno while it is wrapped and handed up
 * through TRY, from a temporary Status as well as a named one.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace haldrin {
namespace {

Status failing() { return fail(Error::wrap("outer: ", Error("inner"))); }

// Takes the Status by const reference, so the caller can still examine its own object after TRY
// has returned early.
Status propagateNamed(const Status& named) {
  TRY(named);
  return {};
}

Status propagateTemporary() {
  TRY(failing());
  return {};
}

TEST(ErrorTest, TryPassesTheErrorUpWithItsCause) {
  const Status result = propagateTemporary();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "outer: inner");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->text(), "inner");
}

TEST(ErrorTest, TryLeavesANamedResultsErrorInPlace) {
  Status named = failing();
  const Status passed = propagateNamed(named);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().text(), "outer: inner");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), "outer: inner");
  ASSERT_NE(named.error().cause(), nullptr);
}

TEST(ErrorTest, ErrnoStaysReachableThroughWrapping) {
  const Error error =
      Error::wrap("load: ", Error::fromErrno("open", "/x", ENOENT));
  EXPECT_EQ(error.text(), "load: open /x: No such file or directory");
  // The errno was given to the inner error only; wrapping has to let it through.
  EXPECT_EQ(error.sysErrno(), ENOENT);
  EXPECT_EQ(Error("plain").sysErrno(), 0);
}

} // namespace
} // namespace haldrin
