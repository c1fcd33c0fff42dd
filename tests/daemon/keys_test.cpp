// The pool of ready keys: full without being asked, each key handed out
// once, refilled as keys are taken, and quiet once full.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apps/daemon/keys/pool.h"

namespace tarvale::daemon::keys {
namespace {

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

TEST(KeyPoolTest, KeepsItsSizeAndHandsEachKeyOutOnce) {
  std::atomic<int> made{0};
  Pool pool(3, [&]() -> Result<std::string> { return "key-" + std::to_string(made++); });
  ASSERT_TRUE(Eventually([&] { return pool.Ready() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(made.load(), 3) << "a full pool makes no more";

  std::set<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    std::optional<std::string> key;
    ASSERT_TRUE(Eventually([&] { return (key = pool.Take()).has_value(); }));
    EXPECT_TRUE(seen.insert(*key).second) << *key << " handed out twice";
  }
  EXPECT_TRUE(Eventually([&] { return pool.Ready() == 3; }));
}

TEST(KeyPoolTest, AFailingGeneratorLeavesItEmptyAndStopsAtOnce) {
  Pool pool(2, []() -> Result<std::string> { return Fail(Error("no entropy")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(pool.Take());
  const auto start = std::chrono::steady_clock::now();
  {
    Pool other(1, []() -> Result<std::string> { return Fail(Error("no entropy")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "its back-off held up the end";
}

}  // namespace
}  // namespace tarvale::daemon::keys
