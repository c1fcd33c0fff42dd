/*
 * Starts headless runs and lists, shows, cancels, follows or re-times existing ones. A builder
 * registers flags that write into a shared options object and installs a handler; the handler logs
 * in, makes its request and writes to ctx's output, passing failures up as a Result. Commands that
 * take a run id go through namedRun, which yields a full id together with the logged-in client
 * used for the request that follows. `run --follow` and `runs logs` meet in followRun, which
 * streams events and then fetches the run again for its summary and exit status.
 */
#include "apps/cli/commands/runs.h"

#include <fmt/format.h>

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/json_output.h"
#include "apps/cli/commands/listing.h"
#include "apps/cli/commands/spaces.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"
#include "libs/cli/values.h"

namespace tarvale::commands {
namespace {

// The parser writes here through the raw pointers NewRunCmd registers, so the object must stay at
// one address until the handler has read it.
struct RunOptions {
  std::string manifest, task, runtime, compute_class;
  // NewRunCmd registers the same 15 minutes as the flag's default; change the two together.
  std::chrono::nanoseconds timeout = std::chrono::minutes(15);
  bool follow = false, keep_on_failure = false, exit_status = false;
};

// The login comes before the check for required flags, so a user who is logged out hears of that
// first, even with --manifest missing.
Result<void> runStart(const Context& ctx, const RunOptions& o) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  if (o.manifest.empty() || o.task.empty()) return Fail("--manifest and --task are required");
  sdk::CreateRunRequest req;
  req.ManifestID = o.manifest;
  req.Task = o.task;
  req.Runtime = o.runtime;
  req.ComputeClassID = o.compute_class;
  // Whole seconds only, cut toward zero: 90.7s is sent as 90, and 500ms as 0.
  req.TimeoutSecs = std::chrono::duration_cast<std::chrono::seconds>(o.timeout).count();
  req.KeepOnFailure = o.keep_on_failure;
  auto run = (*client)->CreateRun(req);
  if (!run) return Fail(Errorf("create run: {}", run.error()));
  auto& out = ctx.io.Out();
  // Printed and flushed before following, so that the id is on screen even if the stream then
  // fails.
  out << fmt::format("run {} started (space {})\n", safe(run->ID), safe(run->SpaceID)) << std::flush;
  // exit_status matters only on this path: without --follow the command returns while the outcome
  // is still unknown.
  if (o.follow) return followRun(ctx, **client, run->ID, o.exit_status);
  out << fmt::format("follow with: tarvale runs logs {}\n", safe(run->ID)) << std::flush;
  return {};
}

// A zero add cannot tell "not given" from `--add 0`, so timeoutRequest asks the command whether
// the flag was set.
struct TimeoutOptions {
  std::chrono::nanoseconds add{0};
  bool pause = false, resume = false;
};

// secs counts only for "add"; the other two actions carry 0.
struct TimeoutRequest {
  std::string action;
  int64_t secs = 0;
};

// Turns the flags into one action. The command declares them mutually exclusive; called with
// several set, pause wins over resume and resume over add.
Result<TimeoutRequest> timeoutRequest(const cli::Command& cmd, const TimeoutOptions& o) {
  if (o.pause) return TimeoutRequest{"pause", 0};
  if (o.resume) return TimeoutRequest{"resume", 0};
  if (cmd.FlagChanged("add")) {
    // Catches zero and negative durations as well as short ones: `--add 59s` is refused, `--add
    // 1m` passes.
    if (o.add < std::chrono::minutes(1)) {
      return Fail(Error("--add must be at least 1m, got " + cli::FormatGoDuration(o.add)));
    }
    return TimeoutRequest{"add", std::chrono::duration_cast<std::chrono::seconds>(o.add).count()};
  }
  // Reached too when a flag is given but false, as in `--pause=false`.
  return Fail(Error("one of --add, --pause or --resume is required"));
}

// A run id, or a unique prefix of one among the runs the service lists; what
// matches none goes to the service as typed, as does everything when the
// list cannot be had (the run's own request then says what is wrong).
Result<std::string> resolveRunID(api::Client& client, const std::string& raw) {
  std::string text(TrimSpace(raw));
  // Empty text has to leave here: it is a prefix of every id, so with a single run listed it would
  // select that run.
  if (isFullID(text) || text.empty()) return text;
  auto runs = client.ListRuns();
  if (!runs) return text;
  std::vector<std::string> matches;
  for (const auto& r : *runs) {
    // An exact id wins at once, even after prefix matches were collected: with runs "ab" and
    // "abc", typing "ab" means the first and is not ambiguous.
    if (r.ID == text) return r.ID;
    if (r.ID.starts_with(text)) matches.push_back(r.ID);
  }
  if (matches.size() == 1) return matches[0];
  if (matches.size() > 1) return Fail(Errorf("{} matches {} runs — be more specific", Quote(text), matches.size()));
  return text;
}

// With --exit-status a run that did not succeed ends the command with status 1.
Result<void> exitStatusOf(const std::string& state) {
  // Both spellings of cancelled count. Any other state yields success, so a run that has not ended
  // yet does not fail the command.
  if (state == "failed" || state == "cancelled" || state == "canceled" || state == "timed_out") {
    return Fail(Error::ExitStatus(1));
  }
  return {};
}

}  // namespace

// Shows at most two units and drops the rest: 45 gives "45s", 150 "2m30s", 3600 "1h", and 3725
// "1h2m" without its 5 seconds. Negative values show as "0s".
std::string formatSecs(int64_t s) {
  if (s < 60) return fmt::format("{}s", std::max<int64_t>(s, 0));
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (s < 3600) return sec == 0 ? fmt::format("{}m", m) : fmt::format("{}m{}s", m, sec);
  return m != 0 ? fmt::format("{}h{}m", h, m) : fmt::format("{}h", h);
}

// Folds newlines into spaces so that a task fits one table row, then shortens it: with n 5,
// "abcdefgh" becomes "abcd…". Text of exactly n bytes is left whole.
std::string truncateRun(std::string_view text, size_t n) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  // n is unsigned, so n - 1 at zero would wrap to the largest size and keep the whole text; the
  // guard leaves just the ellipsis.
  if (s.size() > n) s = s.substr(0, n > 0 ? n - 1 : 0) + "…";
  return safe(s);
}

// The first sentence tells what was asked, the second what the returned run says. Adding 900
// seconds with 1500 then left ends in "Added 15m to the timeout of run <id>. Time left: 25m."
std::string describeTimeout(const std::string& action, int64_t secs, const sdk::Run& run) {
  std::string line;
  const std::string id = safe(run.ID);
  if (action == "add") {
    line = fmt::format("Added {} to the timeout of run {}.", formatSecs(secs), id);
  } else if (action == "pause") {
    line = fmt::format("Paused the timeout of run {}.", id);
  } else {
    line = fmt::format("Resumed the timeout of run {}.", id);
  }
  // A pause goes first: even if a remaining time is present, the cap is shown instead. With
  // neither field set the line ends after its first sentence.
  if (run.TimeoutPausedAt) {
    std::string cap = FormatDateTime(run.TimeoutCapAt.Local()).substr(0, 16);
    line += " Timeout paused (hard cap: " + cap + ").";
  } else if (run.TimeoutRemainingSecs) {
    line += " Time left: " + formatSecs(*run.TimeoutRemainingSecs) + ".";
  }
  return line;
}

Result<void> followRun(const Context& ctx, api::Client& client, const std::string& run_id, bool exit_status) {
  auto& out = ctx.io.Out();
  // Whatever ends the stream (complete, the server closing it, a failure),
  // the summary comes from a fresh fetch.
  (void)client.StreamRunEvents(run_id, [&](const sdk::RunEvent& ev) {
    // Transcripts carry text of untrusted repositories and prompts.
    if (ev.Kind == "log" || ev.Kind == "status") {
      // Log and status events get a line each, with "! " marking what came from stderr.
      if (!ev.Text.empty()) out << (ev.Stream == "stderr" ? "! " : "") << safeText(ev.Text) << "\n" << std::flush;
    } else if (ev.Kind == "message" || ev.Kind == "assistant") {
      // No newline is added here, so successive pieces join into running text; the flush makes
      // each appear as it arrives.
      if (!ev.Text.empty()) out << safeText(ev.Text) << std::flush;
    } else if (ev.Kind == "complete") {
      // False stops the stream. Kinds not named above print nothing and let it go on.
      return false;
    }
    return true;
  });
  auto run = client.GetRun(run_id);
  if (!run) return Fail(run.error());
  // The leading newline is needed because message text may have left the cursor in the middle of a
  // line.
  out << fmt::format("\n── run {}: {}", safe(run_id), safe(run->State));
  if (!run->StopReason.empty()) out << fmt::format(" ({})", safe(run->StopReason));
  out << "\n";
  if (!run->Output.Empty()) out << "output: " << safeText(run->Output.text) << "\n";
  if (!run->Error.empty()) out << "error: " << safeText(TrimSpace(run->Error)) << "\n";
  out << std::flush;
  // Judged last, so the summary is already written when the command ends with status 1.
  if (exit_status) return exitStatusOf(run->State);
  return {};
}

// The handler holds a share of the options, which keeps the flag targets alive after this function
// returns. ctx is held by reference and must outlive the command.
std::unique_ptr<cli::Command> NewRunCmd(Context& ctx) {
  auto cmd = newCommandWithArgs("run", "Start a headless run", cli::NoArgs());
  cmd->example = "  tarvale run --manifest my-stack --task \"review the repo\" --follow";
  auto o = std::make_shared<RunOptions>();
  auto& f = cmd->Flags();
  f.String(&o->manifest, "manifest", "", "", "manifest id or name (required)");
  f.String(&o->task, "task", "", "", "the run's task/prompt (required)");
  f.String(&o->runtime, "runtime", "", "", "runtime (default claude-code)");
  f.String(&o->compute_class, "compute-class", "", "", "compute class id (optional)");
  f.Duration(&o->timeout, "timeout", "", std::chrono::minutes(15), "hard run timeout");
  f.Bool(&o->follow, "follow", "", false, "stream the transcript until completion");
  f.Bool(&o->keep_on_failure, "keep-on-failure", "", false,
         "leave the space up for 24 hours after the run ends if it fails (debug-attach)");
  f.Bool(&o->exit_status, "exit-status", "", false,
         "with --follow: exit with status 1 when the run fails, is cancelled or times out");
  cmd->run = [&ctx, o](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    // Refused before the login and before a run is created.
    if (o->exit_status && !o->follow) return Fail("--exit-status needs --follow");
    return runStart(ctx, *o);
  };
  return cmd;
}

namespace {

// The run a command names, and the client that found it.
struct NamedRun {
  // Owned here so that the login made to resolve the id also serves the request after it.
  std::unique_ptr<api::Client> client;
  std::string id;
};

Result<NamedRun> namedRun(const Context& ctx, const std::string& text) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  auto id = resolveRunID(**client, text);
  if (!id) return Fail(id.error());
  // Moving the client is fine at this point: resolveRunID has returned and the id is a string of
  // its own.
  return NamedRun{std::move(*client), std::move(*id)};
}

// One row per run. The widths pad short values but do not cut long ones, so a state over 10
// characters pushes the later columns right; only the task is shortened, to 50.
Result<void> runRunsList(const Context& ctx, bool json) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  auto runs = (*client)->ListRuns();
  if (!runs) return Fail(runs.error());
  printLines(ctx, *runs, json, "no runs\n", [](const auto& r) {
    return fmt::format("{}  {:<10}  {:<12}  {}\n", safe(r.ID), safe(r.State), safe(r.Runtime), truncateRun(r.Task, 50));
  });
  return {};
}

// json is copied in by the handler, because addJSONFlag keeps its own storage for that flag.
struct RunsGetOptions {
  bool json = false;
  bool exit_status = false;
};

Result<void> runRunsGet(const Context& ctx, const std::string& text, const RunsGetOptions& o) {
  auto named = namedRun(ctx, text);
  if (!named) return Fail(named.error());
  auto r = named->client->GetRun(named->id);
  if (!r) return Fail(r.error());
  if (o.json) {
    printJSON(ctx, ToJson(*r));
    // The JSON is out before the state is judged, so a script using both flags gets the document
    // and the status.
    return o.exit_status ? exitStatusOf(r->State) : Result<void>();
  }
  auto& out = ctx.io.Out();
  out << fmt::format("id:      {}\nstatus:  {}\nruntime: {}\nspace:   {}\ntask:    {}\n", safe(r->ID),
                     safe(r->State), safe(r->Runtime), safe(r->SpaceID), safeText(r->Task));
  if (!r->StopReason.empty()) out << "reason:  " << safe(r->StopReason) << "\n";
  if (!r->Output.Empty()) out << "output:  " << safeText(r->Output.text) << "\n";
  if (!r->Error.empty()) out << "error:   " << safeText(TrimSpace(r->Error)) << "\n";
  if (o.exit_status) return exitStatusOf(r->State);
  return {};
}

Result<void> runRunsCancel(const Context& ctx, const std::string& text) {
  auto named = namedRun(ctx, text);
  if (!named) return Fail(named.error());
  if (auto r = named->client->CancelRun(named->id); !r) return Fail(r.error());
  // Tells that the request was accepted; the command does not wait for the run to reach its final
  // state.
  ctx.io.Out() << fmt::format("run {} canceling\n", safe(named->id));
  return {};
}

// The typed flags become an action and seconds, the service applies them, and describeTimeout
// joins the request with the run it returned.
Result<void> runRunsTimeout(const Context& ctx, cli::Command& cmd, const std::string& text, const TimeoutOptions& t) {
  // The flags are checked before the login.
  auto req = timeoutRequest(cmd, t);
  if (!req) return Fail(req.error());
  auto named = namedRun(ctx, text);
  if (!named) return Fail(named.error());
  auto run = named->client->ChangeRunTimeout(named->id, req->action, req->secs);
  if (!run) return Fail(run.error());
  ctx.io.Out() << describeTimeout(req->action, req->secs, *run) << "\n";
  return {};
}

Result<void> runRunsLogs(const Context& ctx, const std::string& text, bool exit_status) {
  auto named = namedRun(ctx, text);
  if (!named) return Fail(named.error());
  // followRun only borrows the client, which named owns until this returns.
  return followRun(ctx, *named->client, named->id, exit_status);
}

std::unique_ptr<cli::Command> newRunsListCmd(Context& ctx) {
  auto cmd = newCommandWithArgs("list", "List runs", cli::NoArgs());
  auto json = addJSONFlag(*cmd);
  // The flag is dereferenced inside the handler because its value is known only after parsing.
  cmd->run = [&ctx, json](cli::Command&, const std::vector<std::string>&) { return runRunsList(ctx, *json); };
  return cmd;
}

std::unique_ptr<cli::Command> newRunsGetCmd(Context& ctx) {
  auto cmd = newCommandWithArgs("get <run-id>", "Show a run's status and result", cli::ExactArgs(1));
  auto json = addJSONFlag(*cmd);
  auto o = std::make_shared<RunsGetOptions>();
  cmd->Flags().Bool(&o->exit_status, "exit-status", "", false,
                    "exit with status 1 when the run failed, was cancelled or timed out");
  cmd->run = [&ctx, json, o](cli::Command&, const std::vector<std::string>& args) {
    o->json = *json;
    // args[0] is there because ExactArgs(1) was given to the command.
    return runRunsGet(ctx, args[0], *o);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newRunsCancelCmd(Context& ctx) {
  auto cmd = newCommandWithArgs("cancel <run-id>", "Cancel a run", cli::ExactArgs(1));
  cmd->run = [&ctx](cli::Command&, const std::vector<std::string>& args) { return runRunsCancel(ctx, args[0]); };
  return cmd;
}

std::unique_ptr<cli::Command> newRunsTimeoutCmd(Context& ctx) {
  auto cmd = newCommandWithArgs("timeout <run-id>", "Add time to a live run's timeout, or pause or resume it",
                                cli::ExactArgs(1));
  cmd->long_help =
      "Add time to a live run's timeout, or pause or resume it.\n\nPausing stops only the timeout clock; the run "
      "keeps working. A run can\nnever run longer than 24h in total, pauses included.";
  cmd->example =
      "  tarvale runs timeout <run-id> --add 15m\n  tarvale runs timeout <run-id> --pause\n  tarvale runs timeout "
      "<run-id> --resume";
  auto t = std::make_shared<TimeoutOptions>();
  cmd->Flags().Duration(&t->add, "add", "", std::chrono::nanoseconds(0),
                        "time to add to the timeout, e.g. 15m or 1h (at least 1m)");
  cmd->Flags().Bool(&t->pause, "pause", "", false, "pause the timeout (the run keeps working)");
  cmd->Flags().Bool(&t->resume, "resume", "", false, "resume a paused timeout");
  // Together these two ask for exactly one of the three flags; timeoutRequest repeats the lower
  // bound for itself.
  cmd->MarkFlagsMutuallyExclusive({"add", "pause", "resume"});
  cmd->MarkFlagsOneRequired({"add", "pause", "resume"});
  // Takes the command as self, since timeoutRequest must ask it whether --add was given.
  cmd->run = [&ctx, t](cli::Command& self, const std::vector<std::string>& args) {
    return runRunsTimeout(ctx, self, args[0], *t);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newRunsLogsCmd(Context& ctx) {
  auto cmd = newCommandWithArgs("logs <run-id>", "Stream a run's transcript", cli::ExactArgs(1));
  // A shared bool, not a local: the flag keeps a raw pointer to it, and the handler's copy keeps
  // it alive.
  auto exit_status = std::make_shared<bool>(false);
  cmd->Flags().Bool(exit_status.get(), "exit-status", "", false,
                    "exit with status 1 when the run fails, is cancelled or times out");
  cmd->run = [&ctx, exit_status](cli::Command&, const std::vector<std::string>& args) {
    return runRunsLogs(ctx, args[0], *exit_status);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewRunsCmd(Context& ctx) {
  auto group = newCommand("runs", "Manage headless runs");
  group->aliases = {"run-list"};
  group->AddCommand(newRunsListCmd(ctx));
  group->AddCommand(newRunsGetCmd(ctx));
  group->AddCommand(newRunsCancelCmd(ctx));
  group->AddCommand(newRunsTimeoutCmd(ctx));
  group->AddCommand(newRunsLogsCmd(ctx));
  return group;
}

}  // namespace tarvale::commands
