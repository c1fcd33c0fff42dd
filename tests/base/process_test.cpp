/*
 * Runs small real programs and checks captured output, exit status, signals, the time limit and
 * launch failure. A child that exits non-zero or is killed still gives a result, while a program
 * that cannot be found gives an error.
 */
#include "libs/base/process.h"

#include <csignal>

#include <gtest/gtest.h>

namespace tarvale {
namespace {

TEST(ProcessTest, CapturesOutputAndExitStatus) {
  auto r = RunProcess({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  auto r = RunProcess({.argv = {"printf", "%s|", "a b", "$(id)", ";rm"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(id)|;rm|");
}

TEST(ProcessTest, FeedsStdinAndReportsSignals) {
  // More than a Linux pipe holds by default (64 KiB), so output has to be drained while input is
  // fed, or both sides would block.
  auto r = RunProcess({.argv = {"cat"}, .stdin_data = std::string(200000, 'x')});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 200000u);
  auto s = RunProcess({.argv = {"sh", "-c", "kill -TERM $$"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signal, SIGTERM);
  EXPECT_EQ(s->exit_code, -1);
}

TEST(ProcessTest, TimeLimitKillsTheWholeGroup) {
  for (bool capture : {true, false}) {
    // The background sleep inherits the output pipe, so killing the shell alone could leave the
    // pipe open for 30 seconds.
    auto r = RunProcess({.argv = {"sh", "-c", "sleep 30 & sleep 30"},
                         .new_process_group = true,
                         .capture_output = capture,
                         .timeout = std::chrono::milliseconds(200)});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->signal, SIGKILL);
  }
}

TEST(ProcessTest, MissingExecutableIsAnError) {
  auto r = RunProcess({.argv = {"no-such-program-here"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exec: \"no-such-program-here\": executable file not found in $PATH");
}

}  // namespace
}  // namespace tarvale
