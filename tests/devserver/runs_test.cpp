// Runs and deputies: output streams, time-outs, cancellation, missions, engagements.
#include <set>

#include "libs/sdk/run.h"
#include "tests/devserver/test_server.h"

namespace tarvale::devserver::testing {
namespace {

using nlohmann::json;

// Drives runs and deputies over HTTP against the development service and checks the JSON replies
// together with the run event streams. The fixture stores the user's token in ada_, which its Post
// and the tests' direct calls use. Stream payloads pass through the decoder here, which reports
// one that does not decode and leaves it out, so the tests work on typed events. Tests that need a
// run to stay live call Slow() before creating it, because it restarts the server and takes a new
// token.
std::vector<sdk::RunEvent> DecodeRunEvents(const StreamResult& s) {
  std::vector<sdk::RunEvent> out;
  for (const auto& p : s.payloads) {
    auto ev = sdk::Decode<sdk::RunEvent>(p);
    EXPECT_TRUE(ev) << p;
    if (ev) out.push_back(*ev);
  }
  return out;
}

class RunsTest : public DevServerTest {
 protected:
  void SetUp() override {
    DevServerTest::SetUp();
    ada_ = Ada();
  }
  // A status mismatch is recorded but does not stop the test. The body is returned either way, as
  // null when it is not JSON.
  json Post(const std::string& path, const std::string& body, int want) {
    auto r = Do("POST", path, body, ada_);
    EXPECT_EQ(r.status, want) << path << " " << body << ": " << r.body;
    return r.Json();
  }
  // Runs that stay live while the test talks to them.
  void Slow() {
    Stop();
    Start(60'000);
    // The earlier token came from the server that was just stopped, so a new one is taken.
    ada_ = Ada();
  }
  std::string ada_;
};

TEST_F(RunsTest, RunStreamsItsOutputUntilComplete) {
  auto run =
      Post("/api/runs",
           R"({"manifest_id":"claude-code","task":"review the repo","timeout_secs":600})", 202);
  std::string id = run["id"];
  EXPECT_EQ(run["status"], "queued");
  EXPECT_EQ(run["manifest_id"], kClaudeCode);  // resolved from the slug

  // No event limit is given, so this returns when the server ends the stream; the run's final
  // record can be read straight after.
  auto stream = client_->Stream("/api/runs/" + id + "/events", ada_);
  EXPECT_TRUE(stream.closed_by_server);
  auto evs = DecodeRunEvents(stream);
  ASSERT_FALSE(evs.empty());
  // Sets fold repeated events together, so comparing them catches a missing kind and an unexpected
  // one, whatever the number of events.
  std::set<std::string> kinds, log_streams;
  std::string said;
  for (size_t i = 0; i < evs.size(); ++i) {
    // Sequence numbers start at 1 and have no gaps: index 0 must carry 1, index 1 must carry 2. A
    // payload dropped by the decoder would show up here too.
    EXPECT_EQ(evs[i].Seq, static_cast<int64_t>(i + 1));
    kinds.insert(evs[i].Kind);
    if (evs[i].Kind == "log") log_streams.insert(evs[i].Stream);
    // Joined across events, so the task text is found even when it is split between two of them.
    if (evs[i].Kind == "assistant") said += evs[i].Text;
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"status", "log", "assistant", "complete", "usage"}));
  EXPECT_EQ(log_streams, (std::set<std::string>{"stdout", "stderr"}));
  EXPECT_NE(said.find("review the repo"), std::string::npos);
  EXPECT_EQ(evs.back().Kind, "complete");

  auto done = Do("GET", "/api/runs/" + id, "", ada_).Json();
  EXPECT_EQ(done["status"], "succeeded");
  EXPECT_EQ(done["exit_code"], 0);
  EXPECT_TRUE(done["output"].contains("summary"));
  // A finished run cannot be cancelled: the request is well formed but conflicts with the run's
  // state.
  Post("/api/runs/" + id + "/cancel", "null", 409);
  auto space = Do("GET", "/api/spaces/" + done["space_id"].get<std::string>(), "", ada_).Json();
  EXPECT_EQ(space["headless"], true);
  EXPECT_EQ(space["run_id"], id);
  EXPECT_EQ(space["state"], "stopped");

  // The scenario must be set before the run it is meant for is created.
  Scenario({{"fail_next_run", true}});
  std::string failing = Post("/api/runs", R"({"manifest_id":"claude-code","task":"x"})", 202)["id"];
  EXPECT_EQ(DecodeRunEvents(client_->Stream("/api/runs/" + failing + "/events", ada_)).back().Kind,
            "complete");
  auto failed = Do("GET", "/api/runs/" + failing, "", ada_).Json();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["stop_reason"], "agent_error");
}

TEST_F(RunsTest, LiveRunTimeoutChangesAndCancel) {
  Slow();
  std::string id = Post("/api/runs", R"({"manifest_id":"claude-code","task":"t"})", 202)["id"];
  const std::string timeout = "/api/runs/" + id + "/timeout";
  auto added = Post(timeout, R"({"action":"add","add_secs":300})", 200);
  EXPECT_EQ(added["timeout_added_secs"], 300);
  EXPECT_GT(added["timeout_remaining_secs"].get<int64_t>(), 900);
  EXPECT_FALSE(Post(timeout, R"({"action":"pause"})", 200)["timeout_paused_at"].is_null());
  // State conflicts answer 409, as with this second pause. An unknown action, or an add without
  // its seconds, answers 400.
  Post(timeout, R"({"action":"pause"})", 409);
  EXPECT_TRUE(Post(timeout, R"({"action":"resume"})", 200)["timeout_paused_at"].is_null());
  Post(timeout, R"({"action":"stretch"})", 400);
  Post(timeout, R"({"action":"add"})", 400);

  auto cancelled = Post("/api/runs/" + id + "/cancel", "null", 200);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["stop_reason"], "cancelled");
  // Unlimited read: it returns because cancelling ended the stream, even on the slow server.
  auto evs = DecodeRunEvents(client_->Stream("/api/runs/" + id + "/events", ada_));
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs.back().Kind, "complete");
  Post(timeout, R"({"action":"add","add_secs":60})", 409);
}

TEST_F(RunsTest, DeputyMissionsMessagesAndEngagements) {
  Slow();
  auto deputies = Do("GET", "/api/deputies", "", ada_).Json()["deputies"];
  ASSERT_EQ(deputies.size(), 2u);
  EXPECT_EQ(deputies[0]["mission_count"], 2);
  // The router decodes the escaped slug.
  auto missions = Do("GET", "/api/deputies/pr%2Dsweeper/missions", "", ada_).Json()["missions"];
  ASSERT_EQ(missions.size(), 2u);
  EXPECT_EQ(missions[0]["active_version"], 3);
  EXPECT_TRUE(missions[1]["active_version"].is_null());

  const std::string launch = "/api/deputies/pr-sweeper/runs";
  Post(launch, R"({"mission":"dependency-bump"})", 409);  // no active version
  Post(launch, R"({"mission":"nope"})", 404);
  Post(launch, R"({})", 400);
  Post("/api/deputies/oncall-scribe/runs", R"({"mission":"x"})", 409);  // paused
  auto launched = Post(launch,
                       R"({"mission":"nightly-triage","inputs":{"dry_run":true,"repo":"acme/api"},)"
                       R"("notes":"  staging was restored  "})",
                       201);
  std::string run = launched["run_id"];
  // The inputs fill the mission's text (repo gives "acme/api", dry_run gives "true"), and the
  // notes lose their outer blanks.
  EXPECT_EQ(launched["task"],
            "Triage open pull requests in acme/api. Dry run: true.\n\n"
            "Notes for this run only, from the person who launched it:\nstaging was restored");

  Post("/api/engagements/runs/" + run + "/message", R"({"text":"  "})", 400);
  Post("/api/engagements/runs/" + run + "/message", R"({"text":"also check prod"})", 202);
  // The run is still live, so the read stops after two events. The second is the accepted message,
  // which shows that the blank one left no event.
  auto evs = DecodeRunEvents(client_->Stream("/api/runs/" + run + "/events", ada_, 2));
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].Kind, "message");
  EXPECT_EQ(evs[1].Text, "also check prod");

  const std::string eng = "/api/engagements/9a1c3e5f-7b9d-4f1a-8c2e-4d6f8a0b2c4e";
  Post(eng + "/handback", R"({"decision":"proceed","notes":""})", 409);  // not attached yet
  auto attach = Post(eng + "/attach", "{}", 200);
  EXPECT_TRUE(ParseRFC3339(attach["window_expires_at"].get<std::string>()));
  Post(eng + "/attach/pty", R"({"attach_token":"wrong"})", 403);
  auto pty = Post(eng + "/attach/pty", json{{"attach_token", attach["attach_token"]}}.dump(), 200);
  EXPECT_NE(pty["ws_url"].get<std::string>().find("/gateway/3b5d7f91-a2c4-4e6f-8a0b-c1d3e5f7a9b2"),
            std::string::npos);
  // The refused decision leaves the engagement attached, so the handback after it still succeeds.
  // Once handed back, it cannot be attached again.
  Post(eng + "/handback", R"({"decision":"maybe","notes":""})", 400);
  Post(eng + "/handback", R"({"decision":"proceed","notes":""})", 200);
  Post(eng + "/attach", "{}", 409);
}

}  // namespace
}  // namespace tarvale::devserver::testing
