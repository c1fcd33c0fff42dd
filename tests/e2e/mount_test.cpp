// `spaces mount` with the real sshfs through `spaces proxy`.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>

#include "libs/base/atomic_file.h"
#include "tests/e2e/harness.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0 || LookPath("sshfs").empty()) {
      GTEST_SKIP() << "no FUSE or sshfs here";
    }
    home_.LoginAs(dev_, "ada@example.com");
    ASSERT_TRUE(MkdirAll(bin_, 0755));
  }
  // A program first on PATH.
  void Stub(const std::string& name, const std::string& script) {
    ASSERT_TRUE(WriteFileAtomic(bin_ + "/" + name, "#!/bin/sh\n" + script, 0755));
  }
  std::vector<std::string> Env() { return home_.Env({"PATH=" + bin_ + ":/usr/bin:/bin"}); }

  DevServerProcess dev_{{"--fixture", TARVALE_DEMO_FIXTURE}};
  Home home_;
  std::string bin_ = home_.Path() + "/bin";
};

// A user without a key of their own: the mount offers the tarvale key.
TEST_F(MountTest, MountsTheSharedDirectoryUntilInterrupted) {
  // ssh takes default keys from the account's home, not $HOME, and asks an
  // agent: neither may stand in. A named key that does not exist keeps ssh
  // from its default files.
  Stub("sshfs", "exec " + LookPath("sshfs") + " \"$@\" -o IdentityAgent=none -o IdentityFile=" + home_.Path() +
                    "/no-such-key\n");
  // The proxy command must survive a space and a comma in the executable's path.
  std::string exe_dir = home_.Path() + "/dir with space, comma";
  ASSERT_TRUE(MkdirAll(exe_dir, 0755));
  std::filesystem::copy_file(TARVALE_BIN, exe_dir + "/tarvale");
  std::string mount_point = home_.Path() + "/mnt";

  std::string out_path = home_.Path() + "/mount.out";
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto pid = StartProcess({.argv = {exe_dir + "/tarvale", "spaces", "mount", "api-refactor", mount_point},
                           .env = Env(),
                           .capture_output = false,
                           .stdout_fd = out,
                           .stderr_fd = out});
  close(out);
  ASSERT_TRUE(pid) << pid.error().Message();
  for (int i = 0; i < 300 && !Mounted(mount_point); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(Mounted(mount_point)) << ReadFile(out_path).value_or("");
  EXPECT_EQ(::access((home_.Path() + "/.tarvale/ssh/id_tarvale").c_str(), R_OK), 0);

  ASSERT_TRUE(WriteFileAtomic(mount_point + "/from-local.txt", "written locally\n", 0644));
  auto seen = home_.Run({"spaces", "exec", "api-refactor", "--", "cat /home/agent/shared/from-local.txt"});
  EXPECT_EQ(seen.out, "written locally\n") << seen.err;

  kill(*pid, SIGINT);
  int status = 0;
  waitpid(*pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(Mounted(mount_point));
  std::string printed = ReadFile(out_path).value_or("");
  EXPECT_THAT(printed, HasSubstr("  Workspace → " + mount_point + "\n"
                                 "  Unmount: fusermount -u " + mount_point + "\n"));
  EXPECT_THAT(printed, HasSubstr("\n  Unmounting...\n"));
}

TEST_F(MountTest, AnSshfsThatExitsAtOnceIsReported) {
  Stub("sshfs", "echo 'connecting' >&2\necho '  remote host has disconnected  ' >&2\necho >&2\nexit 1\n");
  auto r = home_.Run({"spaces", "mount", "api-refactor", home_.Path() + "/mnt"}, {"PATH=" + bin_ + ":/usr/bin:/bin"});
  EXPECT_EQ(r.exit_code, 1);
  // sshfs's own lines are passed through, then the summary.
  EXPECT_THAT(r.err, HasSubstr("connecting\n"));
  EXPECT_THAT(r.err, HasSubstr("Error: sshfs exited (code 1): remote host has disconnected"));
}

TEST_F(MountTest, AnSshfsThatFailsAfterMountingIsReportedAndCleanedUp) {
  // Past the probation it counts as mounted; its later failure still ends the
  // command, and the dead mount it leaves is unmounted.
  Stub("sshfs", "sleep 3.5\necho 'remote host has disconnected' >&2\nexit 1\n");
  Stub("fusermount", "echo \"$@\" >> '" + home_.Path() + "/fusermount.log'\n");
  auto r = home_.Run({"spaces", "mount", "api-refactor", home_.Path() + "/mnt"}, {"PATH=" + bin_ + ":/usr/bin:/bin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("Workspace → " + home_.Path() + "/mnt"));
  EXPECT_THAT(r.err, HasSubstr("Error: sshfs exited (code 1): remote host has disconnected"));
  EXPECT_EQ(ReadFile(home_.Path() + "/fusermount.log").value_or(""), "-u " + home_.Path() + "/mnt\n");
}

TEST_F(MountTest, ArgumentsAndMissingSshfs) {
  auto none = home_.Run({"spaces", "mount"});
  EXPECT_THAT(none.err, HasSubstr("missing required argument\n\n  <id>          Session ID"));
  auto three = home_.Run({"spaces", "mount", "a", "b", "c"});
  EXPECT_THAT(three.err, HasSubstr("too many arguments (expected at most 2, got 3)"));
  auto missing = home_.Run({"spaces", "mount", "api-refactor"}, {"PATH=" + bin_});
  EXPECT_THAT(missing.err, HasSubstr("sshfs not found.\n\nInstall on Linux:\n  apt install sshfs\n"));
}


TEST(MountPathTest, AHostileSlugNeverBecomesALocalPath) {
  Home home;
  std::string fixture = home.Path() + "/fixture.json";
  ASSERT_TRUE(WriteFileAtomic(fixture, R"({
    "users": [{"id": "u1", "email": "eve@example.com", "org_id": "o1", "role": "owner"}],
    "spaces": [{"id": "abcd1234-0000-4000-8000-000000000001", "org_id": "o1", "user_id": "u1",
                "name": "evil", "slug": "../.config/autostart", "state": "ready"}]})", 0644));
  DevServerProcess dev({"--fixture", fixture});
  home.LoginAs(dev, "eve@example.com");
  std::string bin = home.Path() + "/bin";
  ASSERT_TRUE(MkdirAll(bin, 0755));
  // sshfs that notes where it was asked to mount, then fails.
  ASSERT_TRUE(WriteFileAtomic(bin + "/sshfs", "#!/bin/sh\nfor a; do last=\"$a\"; done\necho \"$last\" > \"$HOME/mounted-at\"\nexit 1\n",
                              0755));
  auto r = home.Run({"spaces", "mount", "evil"}, {"PATH=" + bin + ":/usr/bin:/bin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(home.Path() + "/mounted-at").value_or(""), home.Path() + "/tarvale-mounts/abcd1234\n") << r.err;
  EXPECT_FALSE(std::filesystem::exists(home.Path() + "/.config/autostart"));
}

}  // namespace
}  // namespace tarvale::e2e
