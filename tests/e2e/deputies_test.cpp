// `deputies` against the development server: missions launched as runs, a
// live message, and an engagement taken over on a real pseudo-terminal.
#include <gmock/gmock.h>

#include "tests/e2e/harness.h"
#include "tests/e2e/net_helpers.h"
#include "tests/e2e/pty.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;

// The engagement both takeover tests enter; its first eight characters, 9a1c3e5f, are what the
// client prints on entering.
constexpr const char* kEngagement = "9a1c3e5f-7b9d-4f1a-8c2e-4d6f8a0b2c4e";

// Each test gets its own server and home, since gtest builds a new fixture object per test. That
// is why one test can close the engagement and another still find it open.
class DeputiesTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.LoginAs(dev_, "ada@example.com"); }
  // RunInPty is given this whole environment: HOME leads the client to the login made in SetUp,
  // and NO_COLOR with TERM=dumb keeps escape sequences out of the screen text the tests match.
  std::vector<std::string> PtyEnv() const {
    return {"HOME=" + home_.Path(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "TERM=dumb"};
  }

  DevServerProcess dev_{{"--fixture", TARVALE_DEMO_FIXTURE, "--provision-step-ms", "300"}};
  Home home_;
};

TEST_F(DeputiesTest, ListMissionsLaunchAndMessage) {
  auto list = home_.Run({"deputies", "list"});
  EXPECT_THAT(list.out, HasSubstr("pr-sweeper                    active       2 mission(s)  Triages stale pull requests "
                                  "and nudges their au…\n"));
  // The singular `deputy` is accepted too. The table is compared whole, so another mission in the
  // fixture or a changed column width fails here.
  auto missions = home_.Run({"deputy", "missions", "pr-sweeper"});
  EXPECT_EQ(missions.out,
            "nightly-triage                live     v3                  Nightly triage\n"
            "dependency-bump               draft    no active version   Dependency bump\n");

  // With --follow the command stays until the run ends, so one output holds the launch line, the
  // prompt with both inputs filled in, and the final state.
  auto launched = home_.Run({"deputies", "launch", "pr-sweeper", "--mission", "nightly-triage", "--input",
                             "repo=acme/api", "--input", "dry_run=true", "--follow"});
  ASSERT_EQ(launched.exit_code, 0) << launched.err;
  EXPECT_THAT(launched.out, HasSubstr(" launched (pr-sweeper / nightly-triage)\n"));
  EXPECT_THAT(launched.out, HasSubstr("Triage open pull requests in acme/api. Dry run: true."));
  EXPECT_THAT(launched.out, HasSubstr(": succeeded\n"));

  auto started = home_.Run({"deputies", "launch", "pr-sweeper", "--mission", "nightly-triage"});
  // The ID runs from offset 4 to the next space: with `abc` there, find returns 7 and the length
  // is 7 - 4 = 3. Output shorter than four characters would make substr throw.
  std::string id = started.out.substr(4, started.out.find(' ', 4) - 4);
  EXPECT_THAT(started.out, HasSubstr("follow with: tarvale runs logs " + id + "\n"));
  EXPECT_EQ(home_.Run({"deputies", "message", id, "  look at staging  "}).out, "message sent\n");

  // The empty message goes to the real run ID, so the text is the only thing wrong with that call.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"deputies", "launch", "pr-sweeper"}, "Error: --mission is required (see: tarvale deputies missions pr-sweeper)\n"},
      {{"deputies", "launch", "pr-sweeper", "--mission", "m", "--input", "x"}, "Error: --input \"x\" is not key=value\n"},
      {{"deputies", "message", id, "   "}, "Error: the message text must not be empty\n"},
      {{"deputies", "engage"}, "Error: missing required argument <engagement-id>"},
      // A typed ID is one path segment: it cannot reach another endpoint.
      {{"deputies", "engage", "../../runs"}, "Error: attach: "},
  };
  for (const auto& c : cases) {
    auto r = home_.Run(c.args);
    // The last argument differs in every case, so it is enough to name the one that failed.
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args.back();
  }
}

// The takeover shell runs in the space; after `exit` the answer typed at the
// hand-back prompt reaches the prompt (the terminal stopped reading) and the
// service records the hand-back.
TEST_F(DeputiesTest, EngageTakesOverThenHandsBack) {
  // Each pair is a text to wait for and the keys then typed. The terminal echoes the command with
  // $((6*7)) unexpanded, so engaged-42 can only come from a shell that ran it. The spaces and
  // capital in the answer check that it is matched loosely.
  auto r = RunInPty({TARVALE_BIN, "deputies", "engage", kEngagement}, PtyEnv(),
                    {{"Window closes ", "echo engaged-$((6*7))\r"},
                     {"engaged-42", "exit\r"},
                     {"> ", " Proceed \r"}},
                    std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("Entering → 9a1c3e5f"));
  EXPECT_THAT(r.screen, HasSubstr("Takeover session closed."));
  // A terminal in its normal mode turns \n into \r\n, hence both here.
  EXPECT_THAT(r.screen, HasSubstr("  [r] revise  — send it back with notes\r\n"));
  EXPECT_THAT(r.screen, HasSubstr("Handed back: proceed"));
  // No terminal is needed this time: the closed engagement is refused at the attach.
  auto again = home_.Run({"deputies", "engage", kEngagement});
  EXPECT_THAT(again.err, HasSubstr("Error: attach: engagement is closed"));
}

// An answer that is none of the choices, here `yes`, decides nothing: the command still exits with
// 0 and says how to come back.
TEST_F(DeputiesTest, NoAnswerLeavesTheEngagementOpen) {
  auto r = RunInPty({TARVALE_BIN, "deputies", "engage", kEngagement}, PtyEnv(),
                    {{"Window closes ", "exit\r"}, {"> ", "yes\r"}}, std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("not handed back — run 'tarvale deputies engage " + std::string(kEngagement) +
                                  "' again, or hand back from the run's page in the web app"));
  // Still open: entered again, revised with notes.
  auto again = RunInPty({TARVALE_BIN, "deputies", "engage", kEngagement}, PtyEnv(),
                        {{"Window closes ", "exit\r"}, {"> ", "revise\r"}, {"Notes for the deputy: ", "fix it\r"}},
                        std::chrono::seconds(30));
  // Unlike proceed, revise asks a second question, so the script above needs a third step.
  EXPECT_THAT(again.screen, HasSubstr("Handed back: revise"));
}

}  // namespace
}  // namespace tarvale::e2e
