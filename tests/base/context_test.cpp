/*
 * Checks how cancellation and deadlines spread down a tree of contexts and cut a blocked wait
 * short. The waits ask for 30 seconds and must return within 15, which leaves room for a slow
 * machine yet clearly differs from a full wait.
 */
#include "libs/base/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace tarvale {
namespace {

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root = Context::Background();
  Context parent = root.WithCancel();
  Context child = parent.WithCancel();
  Context sibling = root.WithCancel();
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_TRUE(child.Token().stop_requested());
}

TEST(ContextTest, DeadlineEndsWaitEarly) {
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.Wait(std::chrono::seconds(30)));
  // Woken by the deadline, not by the end of the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  Context child = ctx.WithTimeout(std::chrono::hours(1));
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  Context ctx = Context::Background().WithCancel();
  auto start = std::chrono::steady_clock::now();
  // The lambda holds a copy, so copies must share their cancel state. Cancelling may happen before
  // or after the wait begins, and both must end it.
  std::jthread canceller([ctx] { ctx.Cancel(); });
  EXPECT_FALSE(ctx.Wait(std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

}  // namespace
}  // namespace tarvale
