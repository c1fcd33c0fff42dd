#include "libs/base/strings.h"

#include <gtest/gtest.h>

namespace tarvale {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x80\x94 \xe2\x9c\x93\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},          // no-break space is not printable in Go
      {"\xe2\x80\x8b", R"("\u200b")"},      // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use plane
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(DisplayWidthTest, CountsTerminalColumns) {
  EXPECT_EQ(DisplayWidth("abc"), 3);
  // Width is neither bytes nor code points: this is five bytes in four columns, and the `e` with
  // its accent below is two code points in one.
  EXPECT_EQ(DisplayWidth("caf\xc3\xa9"), 4);
  EXPECT_EQ(DisplayWidth("\xe6\x97\xa5\xe6\x9c\xac"), 4);           // two wide ideographs
  EXPECT_EQ(DisplayWidth("e\xcc\x81"), 1);                          // combining acute
  EXPECT_EQ(DisplayWidth("\x1b[38;2;1;2;3mred\x1b[0m"), 3);        // styling is invisible
  EXPECT_EQ(DisplayWidth("\xe2\x80\xa6"), 1);                       // ellipsis
}

TEST(SanitizeControlsTest, NothingReachesTheTerminalAsControl) {
  const std::string r = "\uFFFD";
  // `line` is the default mode and replaces newline and tab too; `text` keeps those two but still
  // replaces a carriage return. `stripped` deletes controls, though a byte that is not UTF-8 still
  // becomes U+FFFD. What follows an escape character stays as ordinary text.
  struct Case {
    std::string in, line, text, stripped;
  } cases[] = {
      {"plain — ✓ 日本", "plain — ✓ 日本", "plain — ✓ 日本", "plain — ✓ 日本"},
      {"\x1b]0;owned\a\x1b[2Jx", r + "]0;owned" + r + r + "[2Jx", r + "]0;owned" + r + r + "[2Jx", "]0;owned[2Jx"},
      {"a\nb\tc\r", "a" + r + "b" + r + "c" + r, "a\nb\tc" + r, "abc"},
      {"del\x7f", "del" + r, "del" + r, "del"},
      {"c1 \xc2\x9b" "31m", "c1 " + r + "31m", "c1 " + r + "31m", "c1 31m"},  // U+009B, the 8-bit CSI
      {"raw \x9b" "1m", "raw " + r + "1m", "raw " + r + "1m", "raw " + r + "1m"},  // not UTF-8 at all
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},  // U+00A0 is printable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeControls(c.in), c.line) << c.in;
    EXPECT_EQ(SanitizeControls(c.in, Controls::kText), c.text) << c.in;
    EXPECT_EQ(StripControls(c.in), c.stripped) << c.in;
  }
}

TEST(StringsTest, PeerTextIsShortenedOnACharacterBoundary) {
  EXPECT_EQ(ShortenPeerText("short", 8), "short");
  EXPECT_EQ(ShortenPeerText("exactly8", 8), "exactly8");
  // The limit applies to the bytes kept, not to the result with its suffix. The count is what was
  // left out: 10 - 4 = 6 here, and 10 - 3 = 7 below.
  EXPECT_EQ(ShortenPeerText("0123456789", 4), "0123… (6 more bytes)");
  // "é" is two bytes: a cut inside it moves before it.
  EXPECT_EQ(ShortenPeerText("abcé-tail", 4), "abc… (7 more bytes)");
}

TEST(StringsTest, TrimSplitJoin) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  // The empty field between two separators is kept.
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Join({"a", "b"}, " "), "a b");
  EXPECT_EQ(ToLower("MiXeD"), "mixed");
}

TEST(StringsTest, EscapePercentDoublesEveryPercentSign) {
  EXPECT_EQ(EscapePercent(""), "");
  EXPECT_EQ(EscapePercent("/home/ada"), "/home/ada");
  EXPECT_EQ(EscapePercent("%h/100%%/%"), "%%h/100%%%%/%%");
}

TEST(PathTest, DirAndBaseFollowSlashSeparatedRules) {
  // The directory part is cleaned as well as cut: `//` and `.` vanish and `/x/..` cancels out. An
  // empty path gives `.` for both parts.
  struct Case {
    std::string path, dir, base;
  } cases[] = {
      {"c.txt", ".", "c.txt"},          {"/c.txt", "/", "c.txt"},
      {"a/b/c.txt", "a/b", "c.txt"},    {"a//b/./c.txt", "a/b", "c.txt"},
      {"/x/../y/z", "/y", "z"},         {"dir/", "dir", "dir"},
      {"../up/f", "../up", "f"},        {"", ".", "."},
      {"/", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathDir(c.path), c.dir) << c.path;
    EXPECT_EQ(PathBase(c.path), c.base) << c.path;
  }
}

}  // namespace
}  // namespace tarvale
