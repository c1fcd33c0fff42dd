/*
 * Checks that RFC 3339 text parses to Unix seconds plus nanoseconds and formats back with its
 * offset kept, that malformed text is refused, and how the zero time and local time print.
 */
#include "libs/base/rfc3339.h"
#include "tests/support/scoped_env.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tarvale {
namespace {

TEST(RFC3339Test, ParsesAndFormatsRoundTrip) {
  // 07:32:29+01:00 and 01:02:29-05:30 are both 06:32:29Z, hence the equal seconds. Formatting
  // drops trailing zeros of the fraction, so `.120` comes back as `.12`.
  struct Case {
    std::string in;
    int64_t unix;
    int32_t nanos;
    std::string formatted;
  } cases[] = {
      {"2026-12-14T06:32:29Z", 1797229949, 0, "2026-12-14T06:32:29Z"},
      {"2026-12-14T06:32:29.5Z", 1797229949, 500000000, "2026-12-14T06:32:29.5Z"},
      {"2026-12-14T06:32:29.123456789Z", 1797229949, 123456789, "2026-12-14T06:32:29.123456789Z"},
      {"2026-12-14T07:32:29.120+01:00", 1797229949, 120000000, "2026-12-14T07:32:29.12+01:00"},
      {"2026-12-14T01:02:29-05:30", 1797229949, 0, "2026-12-14T01:02:29-05:30"},
      {"2024-02-29T00:00:00Z", 1709164800, 0, "2024-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59Z", -1, 0, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->unix_seconds, c.unix) << c.in;
    EXPECT_EQ(t->nanos, c.nanos) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.formatted);
  }
}

TEST(RFC3339Test, RejectsMalformedText) {
  // 29 February is refused for 2023 but accepted above for the leap year 2024.
  for (const char* bad : {"", "garbage", "2026-12-14", "2026-12-14 06:32:29Z", "2026-12-14T06:32:29",
                          "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2026-12-14T24:00:00Z",
                          "2026-12-14T06:32:29.Z", "2026-12-14T06:32:29+0100", "2026-12-14T06:32:29Zjunk",
                          "2026-12-14t06:32:29z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(RFC3339Test, ZeroTimeAndLocalFormatting) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  // POSIX TZ offsets count westwards, so `-5:30` lies ahead of UTC and 06:32:29 becomes 12:02:29.
  testing::ScopedEnv tz("TZ", "XST-5:30");
  auto t = ParseRFC3339("2026-12-14T06:32:29Z");
  EXPECT_EQ(FormatDateTime(t->Local()), "2026-12-14 12:02:29");
}

}  // namespace
}  // namespace tarvale
