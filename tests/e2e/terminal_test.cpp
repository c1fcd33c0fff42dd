// The interactive terminal on a real pseudo-terminal against the development
// server's shell.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pty.h"

namespace tarvale::e2e {
namespace {

// Opens the client's shell on a pseudo-terminal and plays a user at it: typing, resizing the
// window, dropping files, pasting images and leaving. RunInPty takes a list of steps, each waiting
// for a text on the screen before sending its input, so the steps run in the order the session
// reaches them and not by the clock. SetUp logs in first, because connecting needs a valid token.
// Commands that should be refused for want of a terminal go through home_.Run instead.
// ClipboardTest adds an X display to the same fixture.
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
  // The window starts at 30 rows by 100 columns, and two steps carry a new size. Each following
  // step waits for that size as printed by the remote stty, so a resize that is not passed on
  // stalls the script. The short sleep gives the change time to arrive before stty looks.
  auto r = RunInPty({TARVALE_BIN, "spaces", "connect", "api-refactor"}, Env(),
                    {{"Connecting →", "echo T=$TERM; stty size\r"},
                     {"30 100", "sleep 0.3; stty size\r", 40, 120},
                     {"40 120", "sleep 0.3; stty size\r", 50, 132},
                     {"50 132", "exit 3\r"}},
                    std::chrono::seconds(30), 30, 100);
  // The remote shell left with status 3, but the client reports 0: closing a session is a normal
  // end whatever the shell returned.
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  // The local TERM is dumb (see Env), so this value was set for the remote side and not copied
  // from here.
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
  // The shell echoes what is typed, so "42" is awaited rather than the command: it appears only
  // once the remote shell has worked out 6*7. \x15 is Ctrl-U, which clears the pasted paths from
  // the input line. Its literal is kept apart from the next because a hex escape would swallow the
  // "ca" of "cat". The last path sits inside a longer line and must arrive as typed, not be taken
  // for a drop.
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

TEST_F(TerminalTest, InputThatIsNoTerminalIsRefusedAndTheMountUndone) {
  // sshfs and fusermount stand-ins: the mount lives until it is unmounted.
  std::string bin = home_.Path() + "/bin", log = home_.Path() + "/calls";
  ASSERT_TRUE(MkdirAll(bin, 0755));
  ASSERT_TRUE(WriteFileAtomic(bin + "/sshfs", "#!/bin/sh\necho \"sshfs $*\" >> " + log + "\necho $$ > " + home_.Path() +
                                                  "/sshfs.pid\nexec sleep 60\n", 0755));
  ASSERT_TRUE(WriteFileAtomic(bin + "/fusermount", "#!/bin/sh\necho \"fusermount $*\" >> " + log +
                                                       "\nkill $(cat " + home_.Path() + "/sshfs.pid)\n", 0755));
  auto r = home_.Run({"spaces", "connect", "api-refactor", "--mount"}, {"PATH=" + bin + ":/usr/bin:/bin"});
  EXPECT_EQ(r.exit_code, 1);
  // The mount is reported before raw mode is tried, so there is something to undo when the
  // terminal is refused.
  EXPECT_NE(r.err.find("Workspace → " + home_.Path() + "/tarvale-mounts/api-refactor\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: terminal: set raw mode: inappropriate ioctl for device\n"), std::string::npos) << r.err;
  // No shell was ever opened, so none may be reported as closed.
  EXPECT_EQ(r.err.find("Session closed."), std::string::npos);
  // The log proves that the unmount was really called, on the same directory the mount announced.
  EXPECT_NE(ReadFile(log).value_or("").find("fusermount -u " + home_.Path() + "/tarvale-mounts/api-refactor\n"),
            std::string::npos);
}

TEST_F(TerminalTest, AnUploadAfterTheTokenExpiredRenewsItFirst) {
  // Tokens from now on live three seconds: the one the session starts with
  // has expired by the time the file is dropped.
  auto ttl = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d", R"({"token_ttl_seconds":3})",
                                  dev_.URL() + "/_dev/scenario"}});
  ASSERT_TRUE(ttl && ttl->exit_code == 0);
  // SetUp's login came before the lifetime was changed, so a second one is needed to get a token
  // that lasts three seconds.
  home_.LoginAs(dev_, "ada@example.com");
  std::string token_before = nlohmann::json::parse(home_.ReadConfig())["token"];
  ASSERT_TRUE(WriteFileAtomic(home_.Path() + "/late.txt", "late\n", 0644));
  // The remote sleep of 4 s outlasts the 3 s token, so by the time "42" appears and the path is
  // dropped, the upload can only work with a renewed token.
  auto r = RunInPty({TARVALE_BIN, "spaces", "connect", "api-refactor"}, Env(),
                    {{"Connecting →", "sleep 4; echo $((6*7))\r"},
                     {"42", home_.Path() + "/late.txt"},
                     {"shared/late.txt", "\x15" "exit\r"}});
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_EQ(r.screen.find("upload failed"), std::string::npos) << r.screen;
  EXPECT_NE(nlohmann::json::parse(home_.ReadConfig())["token"], token_before);  // the renewed one, saved
}

// A real X clipboard: Xvfb with xclip serving an image on it.
class ClipboardTest : public TerminalTest {
 protected:
  // gtest runs TearDown even after a skip or a fatal failure in SetUp, which is why xvfb_ starts
  // at -1 and is set as soon as the process exists.
  void SetUp() override {
    if (LookPath("Xvfb").empty() || LookPath("xclip").empty()) GTEST_SKIP() << "no Xvfb or xclip here";
    TerminalTest::SetUp();
    // -displayfd tells the display number once the server is ready.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto pid = StartProcess({.argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp"},
                             .new_process_group = true,
                             .close_other_fds = false,  // Xvfb writes to fds[1]
                             .capture_output = false});
    // Xvfb now holds the only write end. If it dies before giving a number, the read below meets
    // end of file and the assertion fails, where an open copy here would leave it waiting for
    // ever.
    close(fds[1]);
    ASSERT_TRUE(pid);
    xvfb_ = *pid;
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty());
    display_ = ":" + number;
  }
  void TearDown() override {
    if (xvfb_ > 0) {
      // Xvfb was started as leader of its own process group, so the negative id signals the whole
      // group. The wait then reaps it before the next test starts a display.
      kill(-xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
  }
  // Puts bytes on the clipboard as an image; xclip keeps serving them in the
  // background (with output elsewhere, so that nothing waits for it).
  void Offer(const std::string& bytes) {
    std::string file = home_.Path() + "/clip.png";
    ASSERT_TRUE(WriteFileAtomic(file, bytes, 0644));
    // The file is passed as the script's $0 and quoted there, so blanks or shell characters in the
    // home path do no harm.
    auto r = RunProcess({.argv = {"sh", "-c", "xclip -selection clipboard -t image/png -i < \"$0\" > /dev/null 2>&1", file},
                         .env = std::vector<std::string>{"DISPLAY=" + display_, "PATH=/usr/bin:/bin"},
                         .timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(r && r->exit_code == 0);
  }
  // Hides the base version, which is not virtual: the clipboard tests get DISPLAY because they
  // call Env on this class.
  std::vector<std::string> Env() const {
    auto env = TerminalTest::Env();
    env.push_back("DISPLAY=" + display_);
    return env;
  }

  // Above 0 only while there is an Xvfb for TearDown to stop.
  pid_t xvfb_ = -1;
  std::string display_;
};

TEST_F(ClipboardTest, CtrlVPastesTheImageAsItsPathInTheSpace) {
  Offer("\x89PNG\r\n\x1a\nimage bytes");
  // \x16 is Ctrl-V. Once the remote path ending in .png has been typed, Ctrl-U clears it and the
  // count of stored images must be 1.
  auto r = RunInPty({TARVALE_BIN, "spaces", "connect", "api-refactor"}, Env(),
                    {{"Connecting →", "echo $((6*7))\r"},
                     {"42", "\x16"},
                     {".png", "\x15" "ls ~/shared | grep -c '^image-'\r"},
                     {"\r1\r\n", "exit\r"}});
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_NE(r.screen.find("[ Tarvale is uploading the image. Please wait. ] "), std::string::npos) << r.screen;

  // Too large: the line, nothing typed, nothing stored.
  Offer(std::string(6 << 20, 'x'));
  // The count is still 1, the image from the first session. This time no Ctrl-U goes first: a path
  // left on the input line would spoil the ls command and the count would not come.
  auto big = RunInPty({TARVALE_BIN, "spaces", "connect", "api-refactor"}, Env(),
                      {{"Connecting →", "echo $((6*7))\r"},
                       {"42", "\x16"},
                       {"image too large (max 5 MB)", "ls ~/shared | grep -c '^image-'\r"},
                       {"\r1\r\n", "exit\r"}});
  EXPECT_EQ(big.exit_code, 0) << big.screen;
  EXPECT_NE(big.screen.find("\r\n  image too large (max 5 MB)\r\n"), std::string::npos) << big.screen;
}

TEST_F(TerminalTest, CtrlVWithoutAClipboardToolGivesTheHint) {
  std::string bin = home_.Path() + "/bin";  // PATH without xclip or wl-paste
  ASSERT_TRUE(MkdirAll(bin, 0755));
  // Only these two programs are linked in, so the clipboard tools stay out of reach even on a
  // machine that has them.
  for (const char* tool : {"sh", "sleep"}) ASSERT_EQ(symlink(LookPath(tool).c_str(), (bin + "/" + tool).c_str()), 0);
  auto r = RunInPty({TARVALE_BIN, "spaces", "connect", "api-refactor"},
                    {"HOME=" + home_.Path(), "PATH=" + bin, "NO_COLOR=1", "TERM=dumb"},
                    {{"Connecting →", "echo $((6*7))\r"},
                     {"42", "\x16"},
                     {"install xclip (X11) or wl-clipboard (Wayland)", "exit\r"}});
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_NE(r.screen.find("\r\n  can't read the clipboard — install xclip (X11) or wl-clipboard (Wayland)\r\n"),
            std::string::npos)
      << r.screen;
}

TEST_F(TerminalTest, AMountThatFailsToStartOnlyWarns) {
  std::string bin = home_.Path() + "/bin";
  ASSERT_TRUE(MkdirAll(bin, 0755));
  // Fails without a word, so the warning has to be built from the exit code alone.
  ASSERT_TRUE(WriteFileAtomic(bin + "/sshfs", "#!/bin/sh\nexit 1\n", 0755));
  auto env = Env();
  // Replaces PATH by its position, the second entry of Env(); reordering that list would break
  // this line.
  env[1] = "PATH=" + bin + ":/usr/bin:/bin";
  auto r = RunInPty({TARVALE_BIN, "spaces", "connect", "api-refactor", "--mount"}, env,
                    {{"Connecting →", "echo $((6*7))\r"}, {"42", "exit\r"}});
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_NE(r.screen.find("⚠  mount failed: sshfs exited immediately (code 1) with no stderr output"),
            std::string::npos)
      << r.screen;
  // A mount that failed must not be announced, yet the shell opens and closes as usual.
  EXPECT_EQ(r.screen.find("Workspace →"), std::string::npos);
  EXPECT_NE(r.screen.find("Session closed."), std::string::npos);
}

TEST_F(TerminalTest, ResumeAndForkHandOverToTheShell) {
  // Resume enters the shell only with --connect, while the fork below does so by default, unless
  // it is detached.
  auto resumed = RunInPty({TARVALE_BIN, "resume", "notebook-cleanup", "--connect"}, Env(),
                          {{"Connecting →", "echo $((6*7))\r"}, {"42", "exit\r"}});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.screen;
  EXPECT_NE(resumed.screen.find("Restoring workspace"), std::string::npos) << resumed.screen;
  EXPECT_NE(resumed.screen.find("Session closed."), std::string::npos);
  auto forked = RunInPty({TARVALE_BIN, "spaces", "fork", "api-refactor", "--manifest", "claude-code", "--name", "f1"},
                         Env(), {{"Connecting →", "echo $((6*7))\r"}, {"42", "exit\r"}});
  EXPECT_EQ(forked.exit_code, 0) << forked.screen;
  EXPECT_NE(forked.screen.find("Forking session"), std::string::npos) << forked.screen;
  EXPECT_NE(forked.screen.find("Session closed."), std::string::npos);
}

TEST_F(TerminalTest, ASpaceThatIsNotUpCannotBeEntered) {
  // There is no terminal here either, but the error is about the connect info: the state of the
  // space is found out before the terminal is touched.
  auto r = home_.Run({"spaces", "connect", "notebook-cleanup"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: get connect info: ", 0), 0u) << r.err;
}

TEST_F(TerminalTest, NewProvisionsThenOpensTheShell) {
  // Without -d the same command goes on from provisioning into the shell, so progress and session
  // share one screen.
  auto r = RunInPty({TARVALE_BIN, "spaces", "new", "--manifest", "claude-code", "--name", "fresh"}, Env(),
                    {{"Connecting →", "echo $((6*7))\r"}, {"42", "exit\r"}});
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_NE(r.screen.find("Creating session"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("space:ready"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("Session closed."), std::string::npos) << r.screen;
}

}  // namespace
}  // namespace tarvale::e2e
