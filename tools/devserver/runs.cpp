// Runs: create, list, get, cancel, time-out changes and the output stream.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "tools/devserver/simulation.h"
#include "tools/devserver/stream.h"

namespace tarvale::devserver {
namespace {

// In seconds, 86400; the error text in CreateRun spells the number out and has to change with it.
constexpr int64_t kMaxTimeout = 24 * 3600;

// The record with its time-out clock brought up to now.
sdk::Run View(const RunRec& rec) {
  // Works on a copy, so the stored record keeps just the inputs of the clock and nothing needs to
  // update it as time passes.
  sdk::Run r = rec.info;
  if (rec.finished) {
    r.TimeoutRemainingSecs.reset();
    return r;
  }
  int64_t now = Time::Now().unix_seconds;
  // Finished pauses plus the one still running. While paused, the deadline moves on with the clock
  // and the remaining time stands still, until the cap is reached.
  int64_t paused =
      r.TimeoutPausedSecs + (r.TimeoutPausedAt ? now - r.TimeoutPausedAt->unix_seconds : 0);
  int64_t base = r.StartedAt.value_or(r.CreatedAt).unix_seconds;
  Time deadline;
  // With a start at 1000, a time-out of 600, 300 added and 100 paused, the sum is 2000. A cap at
  // 1900 wins, and at 1500 there are 400 seconds left.
  deadline.unix_seconds =
      std::min(base + r.TimeoutSecs + r.TimeoutAddedSecs + paused, r.TimeoutCapAt.unix_seconds);
  r.TimeoutDeadlineAt = deadline;
  r.TimeoutRemainingSecs = std::max<int64_t>(0, deadline.unix_seconds - now);
  return r;
}

// A run of another organisation gets the same 404 as a missing one, so the reply does not reveal
// that it exists. On null the reply is already written and the caller just returns. The pointer
// leads into the state and should not be kept once the lock is released.
RunRec* VisibleRun(State& st, const Caller& c, const std::string& id, net::ResponseWriter& w) {
  RunRec* run = st.FindRun(id);
  if (!run || run->info.OrgID != c.org_id) {
    net::WriteError(w, 404, "run not found");
    return nullptr;
  }
  return run;
}

bool RequireLive(const RunRec& run, net::ResponseWriter& w) {
  if (!run.finished) return true;
  net::WriteError(w, 409, "run has already finished (status: " + run.info.State + ")");
  return false;
}

void CreateRun(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c) {
  auto body = DecodeBody<sdk::CreateRunRequest>(req, w);
  if (!body) return;
  if (body->ManifestID.empty() || body->Task.empty()) {
    return net::WriteError(w, 400, "manifest_id and task are required");
  }
  // Zero is accepted and passed on to StartRun as it is.
  if (body->TimeoutSecs < 0 || body->TimeoutSecs > kMaxTimeout) {
    return net::WriteError(w, 400, "timeout_secs must be between 0 and 86400");
  }
  // The client sends the manifest as typed: an id, a slug or a name.
  const ManifestRec* manifest = svc.state.FindManifest(c.org_id, body->ManifestID);
  if (!manifest) return net::WriteError(w, 404, "manifest not found");
  // Copies just the fields a client may choose; the manifest and the caller are handed to StartRun
  // separately.
  sdk::Run run;
  run.Task = body->Task;
  run.Runtime = body->Runtime;
  run.DriverMode = body->DriverMode;
  run.PermissionMode = body->PermissionMode;
  run.OutputMode = body->OutputMode;
  run.TimeoutSecs = body->TimeoutSecs;
  run.ComputeClassID = body->ComputeClassID;
  run.KeepOnFailure = body->KeepOnFailure;
  Reply(w, 202, View(StartRun(svc, c, *manifest, std::move(run))));
}

void Cancel(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, RunRec& run) {
  if (!req.body.empty() && !ParseBody(req, w)) return;  // the client sends null
  if (!RequireLive(run, w)) return;
  FinishRun(svc, run, "cancelled", "cancelled", "");
  Reply(w, 200, View(run));
}

void Timeout(net::HttpRequest& req, net::ResponseWriter& w, RunRec& run) {
  auto body = DecodeBody<sdk::RunTimeoutRequest>(req, w);
  if (!body) return;
  if (!RequireLive(run, w)) return;
  auto& r = run.info;
  // Adding works during a pause too. The sum is not limited here, because View applies the cap
  // whenever the deadline is worked out.
  if (body->Action == "add") {
    if (body->AddSecs <= 0) return net::WriteError(w, 400, "add_secs must be positive");
    r.TimeoutAddedSecs += body->AddSecs;
  } else if (body->Action == "pause") {
    // A second pause would overwrite the start of the first and lose the time already paused.
    if (r.TimeoutPausedAt) return net::WriteError(w, 409, "the timeout is already paused");
    r.TimeoutPausedAt = Time::Now();
  } else if (body->Action == "resume") {
    if (!r.TimeoutPausedAt) return net::WriteError(w, 409, "the timeout is not paused");
    // Moves the pause into the total: paused at 1000 and resumed at 1060 adds 60. The start must
    // then be cleared, or View would count those seconds twice.
    r.TimeoutPausedSecs += Time::Now().unix_seconds - r.TimeoutPausedAt->unix_seconds;
    r.TimeoutPausedAt.reset();
  } else {
    return net::WriteError(w, 400, "action must be add, pause or resume");
  }
  Reply(w, 200, View(run));
}

void RunEvents(Service& svc, net::HttpRequest& req, net::ResponseWriter& w) {
  std::unique_lock lock(svc.mu);
  auto caller = Authenticate(svc, req, w);
  if (!caller) return;
  RunRec* run = VisibleRun(svc.state, *caller, req.params.at("id"), w);
  if (!run) return;
  // The stream outlives the lock, and the run's address may change meanwhile, so the id is kept
  // and the run looked up again on each read.
  std::string id = run->info.ID;
  lock.unlock();
  // Gives the events from index from onwards: with five events and from at 3, those at 3 and 4. It
  // takes no lock itself, though it reads shared state. A run that is gone gives nothing.
  StreamLog(svc, w, [&svc, id](size_t from) -> std::optional<LogRead> {
    RunRec* run = svc.state.FindRun(id);
    if (!run) return std::nullopt;
    LogRead out;
    for (size_t i = from; i < run->events.size(); ++i)
      out.payloads.push_back(sdk::Marshal(ToJson(run->events[i])));
    out.done = run->finished;
    return out;
  });
}

using RunHandler = std::function<void(net::HttpRequest&, net::ResponseWriter&, RunRec&)>;

// Looks the run up before the handler is called, so handlers get a run of the caller's own
// organisation and need no check for null.
net::Handler ForRun(Service& svc, RunHandler h) {
  return InOrg(svc, [&svc, h = std::move(h)](net::HttpRequest& req, net::ResponseWriter& w,
                                             const Caller& c) {
    if (RunRec* run = VisibleRun(svc.state, c, req.params.at("id"), w)) h(req, w, *run);
  });
}

}  // namespace

void RegisterRuns(net::Router& r, Service& svc) {
  r.Handle("POST", "/api/runs",
           InOrg(svc, [&svc](auto& req, auto& w, const Caller& c) { CreateRun(svc, req, w, c); }));
  r.Handle("GET", "/api/runs", InOrg(svc, [&svc](auto&, auto& w, const Caller& c) {
             std::vector<sdk::Run> out;
             for (const auto& run : svc.state.runs) {
               if (run.info.OrgID == c.org_id) out.push_back(View(run));
             }
             ReplyList(w, out);
           }));
  r.Handle("GET", "/api/runs/{id}",
           ForRun(svc, [](auto&, auto& w, RunRec& run) { Reply(w, 200, View(run)); }));
  r.Handle("POST", "/api/runs/{id}/cancel",
           ForRun(svc, [&svc](auto& req, auto& w, RunRec& run) { Cancel(svc, req, w, run); }));
  r.Handle("POST", "/api/runs/{id}/timeout",
           ForRun(svc, [](auto& req, auto& w, RunRec& run) { Timeout(req, w, run); }));
  // Registered without ForRun because RunEvents takes the lock and authenticates itself, to let go
  // of the lock before the long stream starts.
  r.Handle("GET", "/api/runs/{id}/events", [&svc](auto& req, auto& w) { RunEvents(svc, req, w); });
}

}  // namespace tarvale::devserver
