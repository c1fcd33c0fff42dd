// The simulated life of a run: queued, a headless space, output, a final state.
#include <chrono>

#include <nlohmann/json.hpp>

#include "tools/devserver/ids.h"
#include "tools/devserver/simulation.h"

namespace tarvale::devserver {
namespace {

// Plays out a run on the scheduler without doing any real work. StartRun fills in defaults, stores
// a headless space and the run, then queues four timed steps through Script, which change both
// records and append events. FinishRun closes the run, from the last step or when called directly,
// and its finished flag turns steps still queued into no-ops.
constexpr auto kRunCap = std::chrono::hours(24);
constexpr int64_t kDefaultTimeout = 900;

sdk::RunEvent Event(std::string kind, std::string text, std::string stream = "") {
  sdk::RunEvent ev;
  ev.Kind = std::move(kind);
  ev.Text = std::move(text);
  ev.Stream = std::move(stream);
  return ev;
}

SpaceRec* SpaceOf(Service& svc, const RunRec& run) { return svc.state.FindSpace(run.info.SpaceID); }

void SetSpaceState(SpaceRec* s, const std::string& state) {
  // Accepts null so that a run can carry on when its space is no longer found.
  if (!s) return;
  s->info.State = state;
  s->info.StateChangedAt = Time::Now();
}

// One scripted moment of a run; does nothing once the run has ended.
void At(Service& svc, const std::string& run_id, int step, std::function<void(RunRec&)> fn) {
  // Holds the run's id and looks the record up when the step fires. Delays count from the call, so
  // Script can queue all its steps at once.
  svc.scheduler.After(svc.Step() * step, [&svc, run_id, fn = std::move(fn)] {
    RunRec* run = svc.state.FindRun(run_id);
    if (run && !run->finished) fn(*run);
  });
}

void Script(Service& svc, const std::string& id, bool fail) {
  At(svc, id, 1, [&svc](RunRec& run) {
    run.info.State = "provisioning";
    SetSpaceState(SpaceOf(svc, run), "starting");
    AppendRunEvent(svc, run, Event("status", "provisioning a session for the run"));
  });
  At(svc, id, 2, [&svc](RunRec& run) {
    run.info.State = "running";
    run.info.StartedAt = Time::Now();
    if (SpaceRec* s = SpaceOf(svc, run)) {
      SetSpaceState(s, "running");
      s->info.StartedAt = Time::Now();
    }
    AppendRunEvent(svc, run, Event("status", "agent started (" + run.info.Runtime + ")"));
    AppendRunEvent(svc, run,
                   Event("log", "cloning repository into /home/agent/workspace", "stdout"));
    // A kind the client does not know: data only, nothing to print.
    sdk::RunEvent usage = Event("usage", "");
    usage.Data.text = R"({"input_tokens":120,"output_tokens":8})";
    AppendRunEvent(svc, run, std::move(usage));
    // These two events form one line of output: the first has no newline and the second ends it.
    AppendRunEvent(svc, run, Event("assistant", "Reading the task: "));
    AppendRunEvent(svc, run, Event("assistant", run.info.Task + "\n"));
  });
  At(svc, id, 3, [&svc, fail](RunRec& run) {
    AppendRunEvent(svc, run, Event("log", "running the test suite", "stdout"));
    // Only logs the error; the run stays "running" until step 4 records the final state.
    if (fail) {
      AppendRunEvent(svc, run, Event("log", "error: agent exited with status 1", "stderr"));
      return;
    }
    AppendRunEvent(svc, run, Event("log", "warning: 2 tests skipped (no network)", "stderr"));
    AppendRunEvent(svc, run,
                   Event("assistant", "All checks pass; the summary is in the run output.\n"));
  });
  At(svc, id, 4, [&svc, fail](RunRec& run) {
    if (fail) return FinishRun(svc, run, "failed", "agent_error", "agent exited with status 1");
    FinishRun(svc, run, "succeeded", "", "");
  });
}

}  // namespace

void AppendRunEvent(Service& svc, RunRec& run, sdk::RunEvent ev) {
  // Must be computed before the push: with three events stored, the new one gets 4. Numbers start
  // at 1 and have no gaps.
  ev.Seq = static_cast<int64_t>(run.events.size()) + 1;
  run.events.push_back(std::move(ev));
  svc.Changed();
}

RunRec& StartRun(Service& svc, const Caller& caller, const ManifestRec& manifest, sdk::Run info) {
  auto& st = svc.state;
  info.ID = NewUUID();
  info.OrgID = caller.org_id;
  info.UserID = caller.user_id;
  info.State = "queued";
  info.ManifestID = manifest.id;
  if (info.Runtime.empty()) info.Runtime = "claude-code";
  if (info.Driver.empty()) info.Driver = "agent";
  if (info.DriverMode.empty()) info.DriverMode = "headless";
  if (info.Trigger.empty()) info.Trigger = "api";
  if (info.OutputMode.empty()) info.OutputMode = "text";
  // Zero means the client gave no time-out, so the default of 900 seconds applies.
  if (info.TimeoutSecs <= 0) info.TimeoutSecs = kDefaultTimeout;
  info.LogicalRunID = info.ID;
  info.ContinuationKind = "initial";
  info.WorkDir = "/home/agent/workspace";
  info.CreatedAt = Time::Now();
  // A fixed limit counted from creation; View never reports a deadline beyond it, whatever time
  // was added or paused.
  info.TimeoutCapAt = info.CreatedAt.Add(kRunCap);

  SpaceRec space = NewSpace(svc, caller, manifest, "run-" + info.ID.substr(0, 8));
  space.info.Headless = true;
  space.info.RunID = info.ID;
  // This space does not go through StartProvisioning, so its count and state are set by hand and
  // the run's own steps move it on.
  space.info.ProvisionCount = 1;
  space.info.State = "provisioning";
  // Has to be read before the space is moved into the list on the next line.
  info.SpaceID = space.info.ID;
  st.spaces.push_back(std::move(space));

  bool fail = std::exchange(st.scenario.fail_next_run, false);
  st.runs.push_back({info, {}, false});
  RunRec& run = st.runs.back();
  AppendRunEvent(svc, run, Event("status", "queued"));
  Script(svc, info.ID, fail);
  return run;
}

// Does not check whether the run has already ended, so callers must: At tests the flag and Cancel
// uses RequireLive.
void FinishRun(Service& svc, RunRec& run, const std::string& status, const std::string& stop_reason,
               const std::string& error) {
  auto& r = run.info;
  r.State = status;
  r.StopReason = stop_reason;
  r.Error = error;
  r.CompletedAt = Time::Now();
  // A cancelled run gets neither output nor an exit code here.
  if (status == "succeeded") {
    r.ExitCode = 0;
    r.Output.text = ojson{{"summary", "Task finished: " + r.Task}}.dump();
  } else if (status == "failed") {
    r.ExitCode = 1;
  }
  r.Usage.text = R"({"input_tokens":1843,"output_tokens":412})";
  // Failed runs that asked for it keep their space up for debugging.
  if (SpaceRec* s = SpaceOf(svc, run); s && !(status == "failed" && r.KeepOnFailure)) {
    SetSpaceState(s, "stopped");
    s->info.StoppedAt = Time::Now();
    s->info.LastStopReason = "run_finished";
  }
  AppendRunEvent(svc, run, Event("status", status, status == "succeeded" ? "" : "stderr"));
  sdk::RunEvent complete = Event("complete", "");
  complete.Data.text = ojson{{"status", status}}.dump();
  AppendRunEvent(svc, run, complete);
  // Set after both closing events are stored, so a reader that sees the flag can also read them.
  // The extra signal announces the flag itself, which changed after the last append.
  run.finished = true;
  svc.Changed();
}

}  // namespace tarvale::devserver
