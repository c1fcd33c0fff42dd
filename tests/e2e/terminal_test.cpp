// The interactive terminal on a real pseudo-terminal against the development
// server's shell.
#include <gtest/gtest.h>

#include "libs/base/atomic_file.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pty.h"

namespace tarvale::e2e {
namespace {

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.LoginAs(dev_, "ada@example.com"); }
  std::vector<std::string> Env() const {
    return {"HOME=" + home_.Path(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "TERM=dumb"};
  }

  DevServerProcess dev_{{"--fixture", TARVALE_DEMO_FIXTURE}};
  Home home_;
};

TEST_F(TerminalTest, ShellWithThePtyAndWindowChanges) {
  auto r = RunInPty({TARVALE_BIN, "spaces", "connect", "api-refactor"}, Env(),
                    {{"Connecting →", "echo T=$TERM; stty size\r"},
                     {"30 100", "sleep 0.3; stty size\r", 40, 120},
                     {"40 120", "sleep 0.3; stty size\r", 50, 132},
                     {"50 132", "exit 3\r"}},
                    std::chrono::seconds(30), 30, 100);
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_NE(r.screen.find("T=xterm-256color"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("\r\n  Session closed.\r\n"), std::string::npos) << r.screen;
}

TEST_F(TerminalTest, DroppedFilesAreUploadedAndTheirRemotePathsTyped) {
  std::string dir = home_.Path();
  ASSERT_TRUE(WriteFileAtomic(dir + "/a b.png", "PNG bytes", 0644));
  ASSERT_TRUE(WriteFileAtomic(dir + "/c.txt", "dropped text\n", 0644));
  // One chunk, as a terminal types a drop: quoted and plain paths. The remote
  // paths come back bracketed or followed by a blank, as the shell asks.
  std::string drop = "'" + dir + "/a b.png' " + dir + "/c.txt";
  auto r = RunInPty({TARVALE_BIN, "spaces", "connect", "api-refactor"}, Env(),
                    {{"Connecting →", "echo $((6*7))\r"},
                     {"42", drop},
                     {"shared/c.txt", "\x15" "cat ~/shared/c.txt; ls ~/shared\r"},
                     {"dropped text", "echo see " + dir + "/c.txt here\r"},
                     {"see " + dir + "/c.txt here", "exit\r"}});
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_NE(r.screen.find("a b.png"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("Session closed."), std::string::npos) << r.screen;
}

TEST_F(TerminalTest, InputThatIsNoTerminalIsRefused) {
  auto r = home_.Run({"spaces", "connect", "api-refactor"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: terminal: set raw mode: inappropriate ioctl for device\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Session closed."), std::string::npos);
}

}  // namespace
}  // namespace tarvale::e2e
