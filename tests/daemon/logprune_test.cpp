/*
 * Runs single pruning passes over a log file with a fixed current time and compares what is left.
 * Lines are built with the logger's own formatter, so the pruner meets the real format. One test
 * covers which lines stay, the other a writer that holds the file open during the pass.
 */
#include "apps/daemon/logprune/logprune.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "libs/base/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace tarvale::daemon::logprune {
namespace {

// The result is dereferenced unchecked, so the text must be a valid time.
Time At(const char* text) { return *ParseRFC3339(text); }

std::string Line(const char* time, const char* msg) {
  return log::FormatLine(time, log::Level::kInfo, msg, {}) + "\n";
}

TEST(LogPruneTest, KeepsTheLastTwelveHoursOfTimedLines) {
  testing::TempDir dir;
  std::string path = dir.Path() + "/daemon.log";
  // With the pass at 12:00Z the limit is 00:00Z. The zoned line reads 12:00+01:00, which is 11:00Z
  // and one hour old; the "old" line below is just over 14 hours old.
  std::string recent = Line("2026-12-14T10:00:00.5Z", "recent") + Line("2026-12-14T12:00:00+01:00", "zoned");
  std::string all = Line("2026-12-13T21:59:59Z", "old") + "plain text, no time\n" +
                    R"({"msg":"no time member"})" "\n" + recent +
                    R"({"time":"yesterday","msg":"bad time"})" "\n";
  ASSERT_TRUE(WriteFileAtomic(path, all, 0600));
  ASSERT_TRUE(PruneOnce(path, At("2026-12-14T12:00:00Z")));
  // Lines whose time is absent or unreadable go as well, and the kept ones stay in order, byte for
  // byte.
  EXPECT_EQ(ReadFile(path).value_or(""), recent);
  EXPECT_NE(access((path + ".prune.tmp").c_str(), F_OK), 0);
  EXPECT_TRUE(PruneOnce(dir.Path() + "/missing.log"));  // nothing to do
}

TEST(LogPruneTest, AWriterAppendingMeanwhileKeepsItsLines) {
  // The daemon's standard output stays open on the file in append mode: what
  // it writes after the pass lands after the kept lines, not in a hole.
  testing::TempDir dir;
  std::string path = dir.Path() + "/daemon.log";
  ASSERT_TRUE(WriteFileAtomic(path, Line("2026-12-13T00:00:00Z", "old") + Line("2026-12-14T11:00:00Z", "kept"), 0600));
  // Opened before the pass, so the descriptor stays on the original file. If the pass put a new
  // file in its place, the later line would go to the old one and be missing from the read below.
  int appender = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appender, 0);
  ASSERT_TRUE(PruneOnce(path, At("2026-12-14T12:00:00Z")));
  std::string later = Line("2026-12-14T12:00:01Z", "later");
  ASSERT_EQ(::write(appender, later.data(), later.size()), static_cast<ssize_t>(later.size()));
  ::close(appender);
  EXPECT_EQ(ReadFile(path).value_or(""), Line("2026-12-14T11:00:00Z", "kept") + later);
}

}  // namespace
}  // namespace tarvale::daemon::logprune
