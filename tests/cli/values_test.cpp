/*
 * Pins how flag values are read and printed, following the rules and error wording of Go's strconv
 * and time packages. The parsers return a Result that holds either the value or an error, and
 * tables feed them accepted and rejected inputs separately. The formatting tests go the other way
 * and compare the text made from durations and string lists.
 */
#include "libs/cli/values.h"

#include <gtest/gtest.h>

namespace tarvale::cli {
namespace {

using std::chrono::nanoseconds;

TEST(GoIntTest, ParsesLikeStrconvParseIntBaseZero) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // The prefix picks the base: 0x1F is 16 + 15 = 31, 0o17 and plain 017 are both 8 + 7 = 15, and
  // 0b101 is 4 + 1 = 5. The smallest value has a magnitude one above INT64_MAX, so it cannot be
  // read as a positive int64_t and then negated.
  for (const Case& c : std::initializer_list<Case>{
           {"0", 0},
           {"42", 42},
           {"-42", -42},
           {"+7", 7},
           {"0x1F", 31},
           {"0o17", 15},
           {"017", 15},
           {"0b101", 5},
           {"1_000", 1000},
           {"9223372036854775807", INT64_MAX},
           {"-9223372036854775808", INT64_MIN},
       }) {
    auto r = ParseGoInt(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(GoIntTest, ErrorsUseGoText) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "08" fails because the leading zero selects octal, where 8 is no digit. An underscore must
  // stand singly between digits. The last two inputs lie one step beyond each limit and get the
  // range error, not the syntax error.
  for (const Case& c : std::initializer_list<Case>{
           {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
           {"abc", R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
           {"-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
           {"1.5", R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
           {"08", R"(strconv.ParseInt: parsing "08": invalid syntax)"},
           {"_1", R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
           {"1__0", R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
           {"9223372036854775808",
            R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
           {"-9223372036854775809",
            R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
       }) {
    auto r = ParseGoInt(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(GoBoolTest, AcceptsGoSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(ParseGoBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseGoBool(f), false) << f;
  }
  // "tRUE" shows that matching does not simply ignore case, and an empty string is an error
  // instead of false.
  for (const char* bad : {"yes", "tRUE", ""}) {
    auto r = ParseGoBool(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(),
              "strconv.ParseBool: parsing \"" + std::string(bad) + "\": invalid syntax");
  }
}

TEST(GoDurationTest, ParsesLikeTimeParseDuration) {
  struct Case {
    const char* in;
    int64_t want_ns;
  };
  // Zero is the only number accepted without a unit. Digits may be missing on one side of the
  // point, but not both. The micro prefix may be u, U+00B5 or U+03BC. Parts add up: 1h1m1s1ms is
  // 3600 + 60 + 1 seconds plus 1 ms, or 3,661,001,000,000 ns.
  for (const Case& c : std::initializer_list<Case>{
           {"0", 0},
           {"-0", 0},
           {"15m", 900'000'000'000},
           {"1h30m", 5'400'000'000'000},
           {"1.5s", 1'500'000'000},
           {".5s", 500'000'000},
           {"1.s", 1'000'000'000},
           {"-2ms", -2'000'000},
           {"3us", 3000},
           {"3\u00b5s", 3000},
           {"3\u03bcs", 3000},
           {"10ns", 10},
           {"1h1m1s1ms", 3'661'001'000'000},
       }) {
    auto r = ParseGoDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.want_ns) << c.in;
  }
}

TEST(GoDurationTest, ErrorsUseGoText) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In "1m-" the unit runs on to the end, so "m-" is reported as unknown. 9999999999h is about
  // 3.6e22 ns, far above the int64_t limit of about 9.2e18, and is reported as invalid. In the
  // last case the expected text is a raw string, so the message must spell the two input bytes as
  // visible \x escapes.
  for (const Case& c : std::initializer_list<Case>{
           {"", R"(time: invalid duration "")"},
           {"x", R"(time: invalid duration "x")"},
           {"5", R"(time: missing unit in duration "5")"},
           {"5d", R"(time: unknown unit "d" in duration "5d")"},
           {".s", R"(time: invalid duration ".s")"},
           {"1m-", R"(time: unknown unit "m-" in duration "1m-")"},
           {"9999999999h", R"(time: invalid duration "9999999999h")"},
           {"\xc3\xa9", R"(time: invalid duration "\xc3\xa9")"},
       }) {
    auto r = ParseGoDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(GoDurationTest, FormatsLikeDurationString) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // Below one second a single unit with a fraction is used. From one minute on, the smaller units
  // are printed even when zero, as in 15m0s. 5,430.1 seconds splits into 3600 + 1800 + 30.1,
  // giving 1h30m30.1s.
  for (const Case& c : std::initializer_list<Case>{
           {0, "0s"},
           {1, "1ns"},
           {1500, "1.5\u00b5s"},
           {2'000'000, "2ms"},
           {1'500'000'000, "1.5s"},
           {900'000'000'000, "15m0s"},
           {3'600'000'000'000, "1h0m0s"},
           {5'430'100'000'000, "1h30m30.1s"},
           {-90'000'000'000, "-1m30s"},
       }) {
    EXPECT_EQ(FormatGoDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
}

TEST(StringArrayFormatTest, QuotesLikeCsv) {
  EXPECT_EQ(FormatStringArray({}), "[]");
  EXPECT_EQ(FormatStringArray({"a", "b"}), "[a,b]");
  // A comma, a quote or a leading space causes an element to be quoted, with inner quotes doubled.
  // The final empty element prints as nothing, which leaves the comma before the bracket.
  EXPECT_EQ(FormatStringArray({"a,b", "say \"hi\"", " x", ""}), R"(["a,b","say ""hi"""," x",])");
}

}  // namespace
}  // namespace tarvale::cli
