/*
 * Compares terminal output byte for byte: colour detection, styles, message streams, key and table
 * layout, and prompts. The fixture's tests share one IO on string streams, so out_ and err_
 * collect the text of a whole test and are compared at its end. Prompts are fed either from in_
 * or, once in_fd is set, from a pipe.
 */
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/cli/ui/io.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"

namespace tarvale::ui {
namespace {

class UITest : public ::testing::Test {
 protected:
  std::istringstream in_;
  std::ostringstream out_, err_;
  // Declared after the streams it is built from, since members are constructed in declaration
  // order.
  IO io_{in_, out_, err_};
};

// The rows check precedence. No terminal, or a non-empty no_color, gives kNone even with
// "truecolor" set, while an empty no_color counts as unset. After that colorterm outranks term:
// "24bit" with a plain "xterm" still gives kTrueColor.
TEST(ColorProfileTest, Detection) {
  struct Case {
    bool tty;
    const char *no_color, *colorterm, *term;
    ColorProfile want;
  } cases[] = {
      {false, nullptr, "truecolor", "xterm-256color", ColorProfile::kNone},
      {true, "1", "truecolor", "xterm-256color", ColorProfile::kNone},
      {true, "", "truecolor", "xterm", ColorProfile::kTrueColor},
      {true, nullptr, "24bit", "xterm", ColorProfile::kTrueColor},
      {true, nullptr, nullptr, "xterm-256color", ColorProfile::kANSI256},
      {true, nullptr, nullptr, "xterm", ColorProfile::kANSI16},
      {true, nullptr, nullptr, "linux", ColorProfile::kANSI16},
      {true, nullptr, nullptr, "dumb", ColorProfile::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectColorProfile(c.tty, c.no_color, c.colorterm, c.term), c.want) << c.term;
  }
}

TEST(StyleTest, ReducesColoursToTheProfile) {
  using enum ColorProfile;
  EXPECT_EQ(SuccessStyle.Render("ok", kTrueColor), "\x1b[1;38;2;52;211;153mok\x1b[0m");
  // Each line gets its own start and reset, with the newline outside both, so no colour runs
  // across a line break.
  EXPECT_EQ(DimStyle.Render("a\nb", kTrueColor), "\x1b[38;2;107;119;149ma\x1b[0m\n\x1b[38;2;107;119;149mb\x1b[0m");
  EXPECT_EQ(ErrorStyle.Render("x", kANSI256), "\x1b[1;38;5;203mx\x1b[0m");
  // The RGB colour 107,119,149 is nearest to steps 1,2,2 of the 256-colour cube: 16 + 36*1 + 6*2 +
  // 2 = 66.
  EXPECT_EQ(DimStyle.Render("x", kANSI256), "\x1b[38;5;66mx\x1b[0m");
  EXPECT_EQ(SuccessStyle.Render("x", kANSI16), "\x1b[1;36mx\x1b[0m");
  EXPECT_EQ(HeadingStyle.Render("plain", kNone), "plain");
}

TEST_F(UITest, MessagesGoToTheirStreams) {
  io_.Info("info");
  io_.Success("done");
  io_.EmptyMsg("none");
  io_.Section("Head");
  io_.InfoErr("hint");
  io_.Warn("careful");
  EXPECT_EQ(out_.str(), "  info\n✓  done\n  none\nHead\n");
  EXPECT_EQ(err_.str(), "  hint\n⚠  careful\n");
}

TEST_F(UITest, KVAlignsKeysAndColons) {
  io_.KV({{"Name", "box"}, {"Created", "today"}});
  // Values start two columns after the longest key with its colon: "Created:" takes 8, so "Name:"
  // is padded from 5 to 10.
  EXPECT_EQ(out_.str(), "Name:     box\nCreated:  today\n");
}

TEST_F(UITest, TablePlainLayoutMeasuresColumns) {
  Table t = NewTable({"NAME", "STATE"});
  // Two wide characters fill four terminal columns but six bytes, so padding must count columns.
  // The first column is 11 wide and this cell gets 7 spaces of fill; the rule is 11 + 7 plus a
  // space on both sides of each cell, 22 in all.
  t.AddRow({"日本", "ready"});
  t.AddRow({"a-long-name", "stopped"});
  io_.PrintTable(t);
  EXPECT_EQ(out_.str(),
            "\n"
            " NAME         STATE   \n"
            "──────────────────────\n"
            " 日本         ready   \n"
            " a-long-name  stopped \n"
            "\n");
}

TEST_F(UITest, TableStripesRows) {
  Table t = NewTable({"A"});
  t.AddRow({"x"});
  t.AddRow({"y"});
  std::string r = t.Render(ColorProfile::kTrueColor);
  // Rows alternate between two text colours, and the cell's side spaces stay outside the escapes.
  EXPECT_NE(r.find(" \x1b[38;2;232;236;245mx\x1b[0m "), std::string::npos);
  EXPECT_NE(r.find(" \x1b[38;2;166;176;201my\x1b[0m "), std::string::npos);
  EXPECT_NE(r.find("\x1b[38;2;31;42;64m───\x1b[0m"), std::string::npos);
}

// Feeds text to the prompt's input descriptor through a pipe.
Result<std::string> PromptWithInput(IO& io, const std::string& input, bool hidden) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // The whole input is written before anyone reads, so it must fit in the pipe's buffer.
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the write end closed, a reader that runs out of input sees end of file instead of
  // blocking.
  close(fds[1]);
  io.in_fd = fds[0];
  auto r = io.Prompt("Name:", hidden);
  close(fds[0]);
  return r;
}

TEST_F(UITest, PromptTrimsVisibleAnswers) {
  EXPECT_EQ(*PromptWithInput(io_, "  Ada Lovelace \nnext line\n", false), "Ada Lovelace");
  EXPECT_EQ(*PromptWithInput(io_, "\n", false), "");
  // Text cut off by end of file still counts as an answer; only a read that gets nothing at all is
  // an EOF error.
  EXPECT_EQ(*PromptWithInput(io_, "no newline", false), "no newline");
  auto eof = PromptWithInput(io_, "", false);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().Message(), "EOF");
  EXPECT_EQ(err_.str(), "? Name: ? Name: ? Name: ? Name: ");
}

TEST_F(UITest, PromptReadsTheStreamWithoutADescriptor) {
  in_.str("  Grace \n");
  EXPECT_EQ(*io_.Prompt("Name:", false), "Grace");
  // The first prompt used up the only line.
  EXPECT_EQ(io_.Prompt("Name:", false).error().Message(), "EOF");
}

TEST_F(UITest, HiddenPromptNeedsATerminal) {
  auto r = PromptWithInput(io_, "secret\n", true);
  // A pipe is not a terminal, so the hidden prompt fails rather than falling back to a visible
  // read.
  ASSERT_FALSE(r);
  EXPECT_EQ(err_.str().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tarvale::ui
