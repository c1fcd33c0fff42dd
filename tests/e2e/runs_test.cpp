// `run` and `runs` against the development server's runs, whose transcript
// arrives over time.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"
#include "tests/e2e/net_helpers.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kManifest = "claude-code";

class RunsTest : public ::testing::Test {
 protected:
  explicit RunsTest(int step_ms = 400)
      : dev_{{"--fixture", TARVALE_DEMO_FIXTURE, "--provision-step-ms", std::to_string(step_ms)}} {}
  void SetUp() override { home_.LoginAs(dev_, "ada@example.com"); }
  void Scenario(const std::string& json) {
    auto r = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d", json, dev_.URL() + "/_dev/scenario"}});
    ASSERT_TRUE(r && r->exit_code == 0) << json;
  }
  std::string RunID(const std::string& out) {
    auto at = out.find("run ");
    return at == std::string::npos ? "" : out.substr(at + 4, out.find(' ', at + 4) - at - 4);
  }

  DevServerProcess dev_;
  Home home_;
};

// Runs that take long enough (a 3 s step: 12 s to the end) for several
// commands to act on them while they are live, however slowly each starts
// (a sanitized client takes half a second).
class LiveRunsTest : public RunsTest {
 protected:
  LiveRunsTest() : RunsTest(3000) {}
};

// The transcript shows up while the run works, and the summary comes from
// the run as it ended.
TEST_F(LiveRunsTest, FollowStreamsTheTranscriptAsItArrives) {
  Background run({TARVALE_BIN, "run", "--manifest", kManifest, "--task", "review the repo", "--follow"},
                 home_.Env(), home_.Path() + "/run.out");
  ASSERT_TRUE(run.Shows("agent started (claude-code)\n"));
  const std::string id = RunID(run.Output());
  ASSERT_FALSE(id.empty()) << run.Output();
  auto live = home_.Run({"runs", "get", id});
  EXPECT_THAT(live.out, ::testing::AnyOf(HasSubstr("status:  running\n"), HasSubstr("status:  provisioning\n")));
  ASSERT_TRUE(run.Shows("── run " + id + ": succeeded\n"));
  EXPECT_EQ(run.Stop(0), 0);  // signal 0: only waits for it to finish
  const std::string out = run.Output();
  EXPECT_THAT(out, ::testing::StartsWith("run " + id + " started (space "));
  EXPECT_THAT(out, HasSubstr("provisioning a session for the run\n"));
  EXPECT_THAT(out, HasSubstr("cloning repository into /home/agent/workspace\n"));
  EXPECT_THAT(out, HasSubstr("Reading the task: review the repo\n"));  // two fragments, one line
  EXPECT_THAT(out, HasSubstr("! warning: 2 tests skipped (no network)\n"));
  EXPECT_THAT(out, HasSubstr("output: {\"summary\":\"Task finished: review the repo\"}\n"));
  EXPECT_THAT(out, Not(HasSubstr("follow with:")));

  auto list = home_.Run({"runs", "list"});
  EXPECT_THAT(list.out, HasSubstr(id + "  succeeded   claude-code   review the repo\n"));
  auto logs = home_.Run({"runs", "logs", id});
  EXPECT_EQ(logs.exit_code, 0);
  EXPECT_THAT(logs.out, HasSubstr("── run " + id + ": succeeded\n"));
  EXPECT_THAT(logs.out, Not(HasSubstr("input_tokens")));  // an unknown kind prints nothing

  // The follow-up fetch failing is the one failure of the follower.
  Scenario(R"({"status":{"GET /api/runs/)" + id + R"(":500}})");
  auto failed = home_.Run({"runs", "logs", id});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(failed.out, HasSubstr("Reading the task: review the repo\n"));
  EXPECT_THAT(failed.out, Not(HasSubstr("── run")));
}

TEST_F(RunsTest, AFailedRunAndAStreamThatEndsEarlyStillGetTheirSummary) {
  Scenario(R"({"fail_next_run":true})");
  auto failed = home_.Run({"run", "--manifest", kManifest, "--task", "t", "--follow"});
  EXPECT_EQ(failed.exit_code, 0) << failed.err;  // a failed run is not a failed command
  EXPECT_THAT(failed.out, HasSubstr("! error: agent exited with status 1\n"));
  EXPECT_THAT(failed.out, HasSubstr(": failed (agent_error)\nerror: agent exited with status 1\n"));

  Scenario(R"({"drop_stream_after":2})");
  auto dropped = home_.Run({"run", "--manifest", kManifest, "--task", "t", "--follow"});
  EXPECT_EQ(dropped.exit_code, 0);
  EXPECT_THAT(dropped.out, HasSubstr("\n── run "));
  EXPECT_THAT(dropped.out, Not(HasSubstr("agent started")));
}

// --exit-status as gh's: non-zero for a run that did not succeed; run ids
// by unique prefix, as space ids.
TEST_F(RunsTest, ExitStatusAndIdPrefixes) {
  auto ok = home_.Run({"run", "--manifest", kManifest, "--task", "t", "--follow", "--exit-status"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  const std::string good = RunID(ok.out);
  Scenario(R"({"fail_next_run":true})");
  auto failed = home_.Run({"run", "--manifest", kManifest, "--task", "t", "--follow", "--exit-status"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "");  // the status says it; the transcript showed why
  const std::string bad = RunID(failed.out);
  ASSERT_NE(good.substr(0, 8), bad.substr(0, 8));

  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"runs", "get", bad.substr(0, 8)}, 0},
      {{"runs", "get", bad.substr(0, 8), "--exit-status"}, 1},
      {{"runs", "get", bad, "--exit-status", "--json"}, 1},
      {{"runs", "get", good.substr(0, 6), "--exit-status"}, 0},
      {{"runs", "logs", bad.substr(0, 8), "--exit-status"}, 1},
      {{"runs", "logs", good.substr(0, 8), "--exit-status"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    auto r = home_.Run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_THAT(home_.Run({"runs", "get", good.substr(0, 8)}).out, HasSubstr("id:      " + good + "\n"));
  auto none = home_.Run({"runs", "get", "zzzz"});
  EXPECT_EQ(none.exit_code, 1);  // asked of the service as typed
  auto follow_only = home_.Run({"run", "--manifest", kManifest, "--task", "t", "--exit-status"});
  EXPECT_EQ(follow_only.err, "Error: --exit-status needs --follow\n");
}

TEST_F(LiveRunsTest, StartCancelAndTimeout) {
  auto started = home_.Run({"run", "--manifest", kManifest, "--task", "slow", "--timeout", "90.9s"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const std::string id = RunID(started.out);
  EXPECT_EQ(started.out, "run " + id + started.out.substr(4 + id.size(), started.out.find('\n') - 4 - id.size()) +
                             "\nfollow with: tarvale runs logs " + id + "\n");
  auto added = home_.Run({"runs", "timeout", id, "--add", "15m"});
  EXPECT_THAT(added.out, ::testing::StartsWith("Added 15m to the timeout of run " + id + "."));
  EXPECT_THAT(added.out, HasSubstr(" Time left: "));
  auto paused = home_.Run({"runs", "timeout", id, "--pause"});
  EXPECT_THAT(paused.out, ::testing::MatchesRegex("Paused the timeout of run .*\\. Timeout paused \\(hard cap: "
                                                  "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\\)\\.\n"));
  auto canceled = home_.Run({"runs", "cancel", id});
  EXPECT_EQ(canceled.out, "run " + id + " canceling\n") << canceled.err;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run", "--task", "t"}, "Error: --manifest and --task are required\n"},
      {{"runs", "timeout", id, "--add", "59s"}, "Error: --add must be at least 1m, got 59s\n"},
      {{"runs", "timeout", id, "--pause", "--resume"},
       "Error: if any flags in the group [add pause resume] are set none of the others can be; [pause resume] were "
       "all set\n"},
      {{"runs", "timeout", id, "--pause=false"}, "Error: one of --add, --pause or --resume is required\n"},
      {{"runs", "get"}, "Error: accepts 1 arg(s), received 0\n"},
  };
  for (const auto& c : cases) {
    auto r = home_.Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args[0];
  }
  // The flags are checked before the login.
  home_.WriteConfig("{}");
  EXPECT_THAT(home_.Run({"runs", "timeout", id, "--add", "10s"}).err,
              HasSubstr("Error: --add must be at least 1m, got 10s\n"));
}

}  // namespace
}  // namespace tarvale::e2e
