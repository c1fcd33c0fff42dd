// The pure parts of the run commands.
#include <gtest/gtest.h>

#include "apps/cli/commands/runs.h"

namespace tarvale::commands {
namespace {

// Checks the text helpers of the run commands on fixed values, with no server or client involved.
TEST(RunsFormatTest, FormatSecs) {
  // Zero and negative values print as 0s. Under an hour the text has minutes and seconds; from an
  // hour on it has hours and minutes, with seconds cut off, and a zero second part is left out. So
  // 3661 gives 1h1m, 7230 gives 2h because its 30 seconds are dropped, and 90000 gives 25h, not a
  // day.
  struct Case {
    int64_t s;
    const char* want;
  } cases[] = {{0, "0s"},      {-5, "0s"},     {59, "59s"},     {60, "1m"},      {61, "1m1s"},  {90, "1m30s"},
               {3599, "59m59s"}, {3600, "1h"}, {3661, "1h1m"}, {7199, "1h59m"}, {7230, "2h"}, {90000, "25h"}};
  for (const auto& c : cases) EXPECT_EQ(formatSecs(c.s), c.want) << c.s;
}

TEST(RunsFormatTest, TruncateRun) {
  // A newline becomes a space, so the text stays on one table row.
  EXPECT_EQ(truncateRun("line one\nline two", 50), "line one line two");
  EXPECT_EQ(truncateRun(std::string(50, 'x'), 50), std::string(50, 'x'));
  // The limit includes the ellipsis and counts it as one character, not three bytes: 51 becomes 49
  // plus one.
  EXPECT_EQ(truncateRun(std::string(51, 'x'), 50), std::string(49, 'x') + "…");
}

TEST(RunsFormatTest, DescribeTimeout) {
  sdk::Run r;
  r.ID = "r1";
  // 2530 seconds, printed as 42m10s. The 900 passed below is the amount added, printed as 15m.
  r.TimeoutRemainingSecs = 42 * 60 + 10;
  EXPECT_EQ(describeTimeout("add", 900, r), "Added 15m to the timeout of run r1. Time left: 42m10s.");
  // With no remaining time known, the "Time left" sentence is left out.
  r.TimeoutRemainingSecs.reset();
  EXPECT_EQ(describeTimeout("resume", 0, r), "Resumed the timeout of run r1.");
  r.TimeoutPausedAt = Time::Now();
  r.TimeoutCapAt = *ParseRFC3339("2026-12-15T09:30:59Z");
  std::string paused = describeTimeout("pause", 0, r);
  EXPECT_EQ(paused.substr(0, 56), "Paused the timeout of run r1. Timeout paused (hard cap: ");
  // Only the length of the time stamp is checked, so the result does not depend on the machine's
  // time zone.
  EXPECT_EQ(paused.size(), 56u + 16u + 2u);  // "YYYY-MM-DD HH:MM" and ")."
}

}  // namespace
}  // namespace tarvale::commands
