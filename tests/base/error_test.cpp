/*
 * Checks error wrapping: message text, the chain of causes, and matching along that chain. Plain
 * errors match by text, sentinels by identity.
 */
#include "libs/base/error.h"

#include <gtest/gtest.h>

namespace tarvale {
namespace {

const Error kSentinel = Error::Sentinel("no server configured");

TEST(ErrorTest, WrappingKeepsCauseReachable) {
  Error inner = Errorf("read config: {}", Error("permission denied"));
  Error outer = Errorf("error loading config: {}", inner);
  EXPECT_EQ(outer.Message(), "error loading config: read config: permission denied");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "read config: permission denied");
  // The target is a newly built error, and its match lies two causes down, so one step along the
  // chain would not find it.
  EXPECT_TRUE(Is(outer, Error("permission denied")));
}

TEST(ErrorTest, SentinelsMatchByIdentityNotText) {
  Error wrapped = Errorf("create space: {}", kSentinel);
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_TRUE(Is(kSentinel, kSentinel));
  // Same text but a different sentinel, or a plain error: not the same kind.
  EXPECT_FALSE(Is(wrapped, Error::Sentinel("no server configured")));
  EXPECT_FALSE(Is(Error("no server configured"), kSentinel));
}

TEST(ErrorTest, OnlyTheFirstErrorArgumentIsTheCause) {
  Error e = Errorf("{} and {}", Error("a"), Error("b"));
  EXPECT_EQ(e.Message(), "a and b");
  EXPECT_EQ(e.Cause()->Message(), "a");
  // With no error among the arguments there is nothing to point to, so the cause is null.
  EXPECT_EQ(Errorf("plain {}", 3).Cause(), nullptr);
}

}  // namespace
}  // namespace tarvale
