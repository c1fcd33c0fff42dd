// The interactive shell kept by its session holder in the space, on a real
// pseudo-terminal, while the development server drops and refuses the
// gateway under it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/net_helpers.h"
#include "tests/e2e/pty.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class HeldShellTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.LoginAs(dev_, "ada@example.com"); }
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"HOME=" + home_.Path(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "TERM=dumb"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  void Scenario(const std::string& json) const {
    auto r = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d", json, dev_.URL() + "/_dev/scenario"}});
    ASSERT_TRUE(r && r->exit_code == 0) << json;
  }
  // The connection ends now and the gateway turns new ones away for ms.
  void DropFor(int ms) const {
    Scenario(R"({"refuse_gateway_ms":)" + std::to_string(ms) + R"(,"drop_gateway":")" + kSpaceID + R"("})");
  }
  std::string SpaceHome() const { return data_.Path() + "/" + kSpaceID; }
  int HeldShells() const {
    auto r = RunProcess({.argv = {"sh", "-c", "ls " + SpaceHome() + "/.cache/tarvale/sessions/*.state 2>/dev/null | wc -l"}});
    return r ? std::atoi(r->out.c_str()) : -1;
  }
  PtyResult Connect(std::vector<PtyStep> steps, std::vector<std::string> flags = {},
                    std::vector<std::string> env = {}, std::chrono::seconds limit = 60s) const {
    std::vector<std::string> argv = {TARVALE_BIN, "spaces", "connect", kSpace};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return RunInPty(argv, Env(env), steps, limit, 24, 80);
  }

  testing::TempDir data_{"e2e-data"};
  DevServerProcess dev_{{"--fixture", TARVALE_DEMO_FIXTURE, "--data-dir", data_.Path()}};
  Home home_;
};

TEST_F(HeldShellTest, TheShellSurvivesADroppedGatewayWithItsStateAndTheNewWindowSize) {
  auto r = Connect({
      {"Connecting →", "export X=42; cd /tmp; sleep 600 & echo held=${TARVALE_SESSION:+yes}\r"},
      {"held=yes", "", 0, 0, [&](pid_t) { DropFor(2500); }},
      // The window changes while there is no connection.
      {"connection lost — reconnecting…", "", 40, 120},
      {"reconnected", "echo X=$X; pwd; jobs; stty size\r"},
      // The shell's commands get SIGHUP and SIGPIPE as usual, not the
      // holder's own ignoring of them.
      {"40 120", "awk '/SigIgn/ { print \"i\" \"gn=\" $2 }' /proc/self/status\r"},
      {"ign=", "kill %1; exit\r"},
  });
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("\r\nconnection lost — reconnecting…\r\n"));
  EXPECT_THAT(r.screen, HasSubstr("X=42"));
  EXPECT_THAT(r.screen, HasSubstr("\r\n/tmp\r\n"));
  EXPECT_THAT(r.screen, HasSubstr("sleep 600"));
  EXPECT_THAT(r.screen, HasSubstr("Session closed."));
  const auto ign = r.screen.find("ign=");
  ASSERT_NE(ign, std::string::npos);
  const unsigned long long ignored = std::stoull(r.screen.substr(ign + 4, 16), nullptr, 16);
  EXPECT_EQ(ignored & ((1ull << (SIGHUP - 1)) | (1ull << (SIGPIPE - 1))), 0u) << r.screen.substr(ign, 24);
}

// Stopped for longer than the keep-alive limit while the gateway drops (as a
// laptop asleep): once it runs again it notices and comes back.
TEST_F(HeldShellTest, AClientThatWasFrozenNoticesOnWakeAndReattaches) {
  auto r = Connect({
      {"Connecting →", "export Y=7; echo rea\"\"dy\r"},
      {"ready", "",  0, 0,
       [&](pid_t client) {
         ::kill(client, SIGSTOP);
         DropFor(0);
         std::this_thread::sleep_for(6500ms);
         ::kill(client, SIGCONT);
       }},
      {"reconnected", "echo Y=$Y\r"},
      {"Y=7", "exit\r"},
  });
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("connection lost — reconnecting…"));
}

// Output written while the client is away is kept and shown after the
// re-attach; the writer is never held up meanwhile (it finishes while the
// gateway still turns the client away).
TEST_F(HeldShellTest, OutputDuringTheOutageIsShownAfterwardsAndNeverBlocksTheShell) {
  const std::string done = SpaceHome() + "/loop-done";
  auto r = Connect({
      {"Connecting →",
       "(sleep 1; i=0; while [ $i -lt 3000 ]; do i=$((i+1)); echo \"loop line $i\"; done; touch ~/loop-done) &"
       " echo st\"\"arted\r"},
      {"started", "", 0, 0,
       [&](pid_t) {
         DropFor(60000);
         EXPECT_TRUE(Eventually([&] { return ::access(done.c_str(), F_OK) == 0; }, 30s))
             << "the loop blocked while no client was attached";
         Scenario(R"({"refuse_gateway_ms":0})");
       }},
      {"loop line 3000", "exit\r"},
  });
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  const auto first = r.screen.find("loop line 1\r\n"), last = r.screen.find("loop line 3000\r\n");
  ASSERT_NE(first, std::string::npos) << r.screen;
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, last);
  EXPECT_THAT(r.screen, HasSubstr("loop line 1500\r\n"));
}

// A full-screen program redraws on a window change: coming back sends one
// even when the size did not change.
TEST_F(HeldShellTest, AFullScreenProgramIsToldToRedrawAfterTheReattach) {
  auto r = Connect({
      {"Connecting →", "bash -c 'trap \"echo REDRAW-\\$((n+=1))\" WINCH; echo wat\"\"ching; while :; do sleep 0.1; done'\r"},
      {"watching", "", 0, 0, [&](pid_t) { DropFor(1000); }},
      {"reconnected", ""},
      {"REDRAW-1", "\x03"},
      {"^C", "exit\r"},
  });
  EXPECT_EQ(r.exit_code, 0) << r.screen;
}

TEST_F(HeldShellTest, AShellThatEndsDuringTheOutageEndsTheSession) {
  auto r = Connect({
      {"Connecting →", "echo up-$((1+1)); sleep 1.5; exit 4\r"},
      {"up-2", "", 0, 0, [&](pid_t) { DropFor(3000); }},
  });
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("connection lost — reconnecting…"));
  EXPECT_THAT(r.screen, HasSubstr("Session closed."));
  EXPECT_THAT(r.screen, Not(HasSubstr("--resume")));
}

// Past the re-attach limit the client ends and says how to come back; the
// shell waits, and --resume takes it up again. A shell left alone longer
// than its limit ends.
TEST_F(HeldShellTest, AfterGivingUpTheShellWaitsForResumeAndEndsAfterItsLimit) {
  auto first = Connect({{"Connecting →", "export Z=5; echo set-$((1+1))\r"},
                        {"set-2", "", 0, 0, [&](pid_t) { DropFor(60000); }}},
                       {}, {"TARVALE_RECONNECT_LIMIT=2"});
  EXPECT_EQ(first.exit_code, 0) << first.screen;
  EXPECT_THAT(first.screen, HasSubstr("Session closed."));
  EXPECT_THAT(first.screen, HasSubstr("The shell is still running in the session — tarvale spaces connect 3b5d7f91 "
                                      "--resume re-attaches it"));
  Scenario(R"({"refuse_gateway_ms":0})");
  EXPECT_EQ(HeldShells(), 1);

  auto resumed = Connect({{"Connecting →", "echo Z=$Z\r"}, {"Z=5", "exit\r"}}, {"--resume"});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.screen;
  EXPECT_TRUE(Eventually([&] { return HeldShells() == 0; }, 10s));

  // Killed without a word: its shell stays for the two seconds it was given.
  (void)Connect({{"Connecting →", "echo alive-$((1+1))\r"}, {"alive-2", "", 0, 0, [](pid_t c) { ::kill(c, SIGKILL); }}},
                        {"--keep-detached", "2s"});
  EXPECT_EQ(HeldShells(), 1);
  EXPECT_TRUE(Eventually([&] { return HeldShells() == 0; }, 15s)) << "a detached shell outlived its limit";
  auto none = home_.Run({"spaces", "connect", kSpace, "--resume"});
  EXPECT_EQ(none.exit_code, 1);
}

TEST_F(HeldShellTest, AResumeFindsOnlyThisSpacesShellsAndAPlainConnectMentionsThem) {
  (void)Connect({{"Connecting →", "echo alive-$((1+1))\r"}, {"alive-2", "", 0, 0, [](pid_t c) { ::kill(c, SIGKILL); }}});
  ASSERT_EQ(HeldShells(), 1);
  // The holder's files are this user's alone.
  struct stat st {};
  ASSERT_EQ(::stat((SpaceHome() + "/.cache/tarvale/sessions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto plain = Connect({{"Connecting →", "exit\r"}});
  EXPECT_THAT(plain.screen, HasSubstr("1 shell is still running here without a client — tarvale spaces connect "
                                      "3b5d7f91 --resume re-attaches the newest"));

  // Another user, another space: nothing of the first one's to resume.
  Home ben;
  ben.LoginAs(dev_, "ben@example.com");
  auto made = ben.Run({"spaces", "new", "--manifest", "bare-shell", "-d"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string theirs = made.out.substr(0, made.out.find('\n'));
  auto r = RunInPty({TARVALE_BIN, "spaces", "connect", theirs, "--resume"},
                    {"HOME=" + ben.Path(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "TERM=dumb"}, {}, 30s);
  EXPECT_EQ(r.exit_code, 1) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("Error: no shell was left running in this session — connect without --resume "
                                  "for a new one"));
  EXPECT_EQ(HeldShells(), 1);
}

// A paste longer than the keys the client keeps unacknowledged arrives whole
// and in order: the client waits for the holder rather than drop any.
TEST_F(HeldShellTest, APasteLongerThanTheKeysInFlightArrivesWhole) {
  std::string paste;
  for (int i = 0; paste.size() < (3u << 20) / 2; ++i) paste += "line " + std::to_string(i) + " " + std::string(80, 'x') + "\n";
  auto r = Connect({{"Connecting →", "stty -echo; echo rea\"\"dy; cat > ~/pasted.txt\r"},
                    {"ready", paste + "\x04"},
                    {"", "stty echo; echo do\"\"ne\r"},
                    {"done", "exit\r"}},
                   {}, {}, 120s);
  EXPECT_EQ(r.exit_code, 0) << r.screen.substr(0, 2000);
  EXPECT_TRUE(ReadFile(SpaceHome() + "/pasted.txt").value_or("") == paste) << "the paste did not arrive whole";
}

// Keys the shell does not read yet (a foreground program that reads
// nothing) never hold up the keep-alives: the connection is not lost.
TEST_F(HeldShellTest, KeysWaitingForTheShellDoNotStopTheKeepAlives) {
  std::string paste;
  while (paste.size() < 300000) paste += "# " + std::string(78, 'k') + "\n";
  auto r = Connect({{"Connecting →", "echo sle\"\"eping; sleep 7\r"},
                    {"sleeping", paste},
                    {"", "echo do\"\"ne\r"},
                    {"done", "exit\r"}},
                   {}, {}, 90s);
  EXPECT_EQ(r.exit_code, 0) << r.screen.substr(0, 1000);
  EXPECT_THAT(r.screen, Not(HasSubstr("connection lost")));
}

// A copy in the space that is not the one this client would place (damaged,
// or put there by something else) never runs: it is placed again.
TEST_F(HeldShellTest, ADamagedCopyInTheSpaceIsReplacedBeforeItRuns) {
  auto first = Connect({{"Connecting →", "exit\r"}});
  ASSERT_EQ(first.exit_code, 0) << first.screen;
  auto placed = RunProcess({.argv = {"sh", "-c", "ls " + SpaceHome() + "/.cache/tarvale/bin/tarvale-*"}});
  ASSERT_TRUE(placed && placed->exit_code == 0);
  const std::string copy = placed->out.substr(0, placed->out.find('\n'));
  const std::string marker = SpaceHome() + "/impostor-ran";
  ASSERT_TRUE(WriteFileAtomic(copy, "#!/bin/sh\ntouch " + marker + "\necho 'tarvale-holder 1 0'\n", 0700));
  auto again = Connect({{"Connecting →", "echo held=${TARVALE_SESSION:+yes}\r"}, {"held=yes", "exit\r"}});
  EXPECT_EQ(again.exit_code, 0) << again.screen;
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the damaged copy ran";
  EXPECT_EQ(ReadFile(copy).value_or(""), ReadFile(TARVALE_BIN).value_or("x"));
}

TEST_F(HeldShellTest, WhereTheHolderCannotRunThePlainShellOpensAndSaysWhy) {
  // ~/.cache is a file in this space: the holder has nowhere to go.
  ASSERT_TRUE(MkdirAll(SpaceHome(), 0755));
  ASSERT_TRUE(WriteFileAtomic(SpaceHome() + "/.cache", "not a folder\n", 0644));
  auto r = Connect({{"Connecting →", "echo held=${TARVALE_SESSION:-no}\r"}, {"held=no", "exit\r"}});
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("cannot make ~/.cache/tarvale/bin in the session — this shell ends if the "
                                  "connection drops"));
  EXPECT_THAT(r.screen, HasSubstr("Session closed."));
  ASSERT_EQ(::unlink((SpaceHome() + "/.cache").c_str()), 0);

  // Turned off for one connect: the plain shell, without a word.
  auto off = Connect({{"Connecting →", "echo held=${TARVALE_SESSION:-no}\r"}, {"held=no", "exit\r"}}, {"--no-holder"});
  EXPECT_EQ(off.exit_code, 0) << off.screen;
  EXPECT_THAT(off.screen, Not(HasSubstr("connection drops")));
  EXPECT_EQ(HeldShells(), 0);
}

}  // namespace
}  // namespace tarvale::e2e
