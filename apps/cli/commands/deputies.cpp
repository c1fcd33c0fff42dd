#include "apps/cli/commands/deputies.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/json_output.h"
#include "apps/cli/commands/listing.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/runs.h"
#include "apps/cli/terminal/connect.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"

namespace tarvale::commands {
namespace {

constexpr size_t kAnswerLimit = 65536;

// Lines from standard input after the terminal let go of it, never more
// than 64 KiB in all.
class AnswerReader {
 public:
  explicit AnswerReader(const Context& ctx) : ctx_(ctx) {}
  std::string Line() {
    std::string line;
    // A negative descriptor means there is none to read directly, so the stream is used.
    if (ctx_.io.in_fd < 0) {
      std::getline(ctx_.io.In(), line);
      return line;
    }
    char c;
    // Reading one byte at a time leaves everything after the newline in the descriptor for the
    // next call. With `r`, newline, `fix it`, newline as input, the first call returns `r` with
    // used_ at 2 and the second returns `fix it` with used_ at 9. End of input, a read error or a
    // spent limit ends the line with what was gathered, possibly nothing.
    while (used_ < kAnswerLimit && ::read(ctx_.io.in_fd, &c, 1) == 1) {
      ++used_;
      if (c == '\n') break;
      line += c;
    }
    return line;
  }

 private:
  const Context& ctx_;
  // Counts newlines too and is not reset between lines, so all answers share one limit.
  size_t used_ = 0;
};

// The mission and the inputs are checked before the launch request, so a malformed --input starts
// no run.
Result<void> launch(const Context& ctx, const std::string& slug, const std::string& mission,
                    const std::vector<std::string>& inputs, const std::string& notes, bool follow) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  if (mission.empty()) return Fail(Error("--mission is required (see: tarvale deputies missions " + slug + ")"));
  auto typed = parseInputs(inputs);
  if (!typed) return Fail(typed.error());
  // No --input at all is sent as an empty map.
  auto launched = (*client)->LaunchMission(slug, mission, typed->value_or(std::map<std::string, std::string>{}), notes);
  if (!launched) return Fail(launched.error());
  // Flushed before following, so the run id is already visible while the transcript streams or if
  // following fails.
  ctx.io.Out() << fmt::format("run {} launched ({} / {})\n", safe(launched->RunID), safe(slug), safe(mission))
               << std::flush;
  if (follow) return followRun(ctx, **client, launched->RunID);
  ctx.io.Out() << fmt::format("follow with: tarvale runs logs {}\n", safe(launched->RunID));
  return {};
}

// Entering takes two requests: the first returns an attach token, run id and expiry, and the
// second trades the token for the terminal's address and its own token. Prompts and notices go to
// the error stream. The decision is asked for only after the session ends without an error.
Result<void> doEngage(const Context& ctx, api::Client& client, const std::string& id) {
  auto attach = client.AttachEngagement(id);
  if (!attach) return Fail(Errorf("attach: {}", attach.error()));
  auto& err = ctx.io.Err();
  err << "  " << ctx.io.Paint(ui::DimStyle, "Entering →") << " " << ctx.io.Paint(ui::BoldStyle, shortID(id)) << "\n";
  // Keeps eight characters from index 11, the clock part of a text shaped like `2025-01-02
  // 15:04:05`. Changing the format of FormatDateTime() would break this slice, and a text shorter
  // than 11 characters would throw.
  err << "  " << ctx.io.Paint(ui::DimStyle, "Window closes " + FormatDateTime(attach->ExpiresAt.Local()).substr(11, 8))
      << "\n";
  err.flush();
  auto pty = client.AttachEngagementPTY(id, attach->AttachToken);
  if (!pty) return Fail(Errorf("open pty: {}", pty.error()));
  // Without an address from the server, one is built from the configured gateway and the run id of
  // the first response.
  std::string url = pty->WSUrl.empty() ? ctx.cfg.GatewayURL + "/connect/" + attach->RunID : pty->WSUrl;
  terminal::ImageUploader no_image = [](std::string) -> Result<std::string> {
    return Fail(Error("image paste isn't available in a takeover session — save it and reference the path instead"));
  };
  terminal::FileUploader no_file = [](const std::string&, std::string) -> Result<std::string> {
    return Fail(Error("file upload isn't available in a takeover session — save it and reference the path instead"));
  };
  terminal::Terminal term{.in_fd = ctx.io.in_fd, .out_fd = ctx.io.out_fd, .err_fd = ctx.io.err_fd,
                          .status = &ctx.io.Err()};
  // The session gets the raw descriptors, so buffered text must be written out first to keep its
  // place.
  ctx.io.Out().flush();
  auto session = terminal::Connect(url, pty->Token, no_image, no_file, ctx.cfg.Insecure, term);
  if (!session) {
    // The empty error is passed on unwrapped, because a `terminal:` prefix would turn it into a
    // visible message. The hand-back prompt is skipped.
    if (session.error().Message().empty()) return session;  // a signal ended it
    return Fail(Errorf("terminal: {}", session.error()));
  }
  err << "\n" << ctx.io.Paint(ui::DimStyle, "  Takeover session closed.") << "\n";

  // The hand-back prompt.
  err << "\n" << ctx.io.Paint(ui::BoldStyle, "Hand back to the deputy:") << "\n"
      << "  [p] proceed — let it continue with what you did\n"
      << "  [r] revise  — send it back with notes\n"
      << "  [a] abort   — end the run here\n"
      << "> " << std::flush;
  AnswerReader answers(ctx);
  auto decision = parseHandbackDecision(answers.Line());
  // An unknown answer or end of input posts no decision. The command still succeeds, with a
  // warning that tells the user how to hand back later.
  if (!decision) {
    ctx.io.Warn("not handed back — run 'tarvale deputies engage " + id +
                "' again, or hand back from the run's page in the web app");
    return {};
  }
  std::string notes;
  // Only a revision asks for notes; the other decisions send an empty string. Empty notes are
  // accepted here.
  if (*decision == "revise") {
    err << "Notes for the deputy: " << std::flush;
    notes = std::string(TrimSpace(answers.Line()));
  }
  if (auto r = client.HandbackEngagement(id, *decision, notes); !r) return Fail(Errorf("handback: {}", r.error()));
  ctx.io.Success("Handed back: " + *decision);
  return {};
}

}  // namespace

// A loose first test: it accepts `-3`, `0.5` and even `1.2.3`, which typedInput() sorts out later.
// A leading zero not followed by a dot is refused, so `007` stays text and keeps its zeros.
// Exponents such as `1e5` are refused too.
bool looksNumeric(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (s[0] == '0' && s.size() > 1 && s[1] != '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Returns JSON text for the value. `true` and `42` pass through unchanged, `1.50` becomes `1.5`,
// and `007` or `hello` become quoted strings. To send the text 42 instead of the number, the value
// itself must carry double quotes.
std::string typedInput(const std::string& value) {
  if (value == "null" || value == "true" || value == "false") return value;
  if (looksNumeric(value)) {
    if (value.find('.') == std::string::npos) return value;  // whole: its own digits, never rounded
    char* stop = nullptr;
    double d = std::strtod(value.c_str(), &stop);  // takes "5." and ".5"
    // The whole value must be consumed: for `1.2.3` strtod stops before `.3`, and for a lone `.`
    // it consumes nothing, so both end up as strings. The finite check matters because JSON has no
    // infinity.
    if (stop == value.c_str() + value.size() && std::isfinite(d)) return fmt::format("{}", d);
  }
  // Valid JSON is passed on exactly as typed. Something like `[1,2` does not parse and is sent as
  // a plain string rather than rejected.
  if (!value.empty() && (value[0] == '"' || value[0] == '[' || value[0] == '{')) {
    auto j = nlohmann::json::parse(value, nullptr, false);
    if (!j.is_discarded()) return value;
  }
  return nlohmann::json(value).dump();
}

// Returns no map at all when there are no entries, which callers can tell apart from a map. The
// first bad entry ends the parse with an error.
Result<std::optional<std::map<std::string, std::string>>> parseInputs(const std::vector<std::string>& entries) {
  if (entries.empty()) return std::optional<std::map<std::string, std::string>>();
  std::map<std::string, std::string> out;
  for (const auto& entry : entries) {
    // Only the first `=` splits, so `q=a=b` gives key `q` and value `a=b`. The key is trimmed but
    // the value is not: `n = 5` gives key `n` and the string ` 5`, since the blank keeps it from
    // looking numeric.
    auto eq = entry.find('=');
    if (eq == std::string::npos) return Fail(Error("--input " + Quote(entry) + " is not key=value"));
    std::string key(TrimSpace(entry.substr(0, eq)));
    if (key.empty()) return Fail(Error("--input " + Quote(entry) + " has an empty key"));
    // Compared after trimming, so `a=1` and ` a=2` clash instead of the later one silently
    // winning.
    if (out.contains(key)) return Fail(Error("--input " + Quote(key) + " was given more than once"));
    out[key] = typedInput(entry.substr(eq + 1));
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

std::optional<std::string> parseHandbackDecision(std::string_view answer) {
  std::string a(TrimSpace(answer));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // non-ASCII bytes can have.
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a == "p" || a == "proceed") return "proceed";
  if (a == "r" || a == "revise") return "revise";
  if (a == "a" || a == "abort") return "abort";
  return std::nullopt;
}

namespace {

Result<void> runDeputiesList(const Context& ctx, bool json) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  auto deputies = (*client)->ListDeputies();
  if (!deputies) return Fail(deputies.error());
  printLines(ctx, *deputies, json, "no deputies\n", [](const auto& d) {
    return fmt::format("{:<28}  {:<10}  {:>2} mission(s)  {}\n", safe(d.Slug), safe(d.State), d.MissionCount,
                       safe(truncateRun(d.Description, 48)));
  });
  return {};
}

Result<void> runDeputiesMissions(const Context& ctx, const std::string& slug, bool json) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  auto list = (*client)->ListDeputyMissions(slug);
  if (!list) return Fail(list.error());
  printLines(ctx, *list, json, "no missions\n", [](const auto& m) {
    std::string version = m.ActiveVersion ? fmt::format("v{}", *m.ActiveVersion) : "no active version";
    return fmt::format("{:<28}  {:<7}  {:<18}  {}\n", safe(m.Slug), safe(m.Stage), version, safe(m.Name));
  });
  return {};
}

Result<void> runDeputiesMessage(const Context& ctx, const std::string& run_id, const std::string& raw_text) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  std::string text(TrimSpace(raw_text));
  if (text.empty()) return Fail("the message text must not be empty");
  if (auto r = (*client)->SendRunMessage(run_id, text); !r) return Fail(r.error());
  ctx.io.Out() << "message sent\n";
  return {};
}

Result<void> runDeputiesEngage(const Context& ctx, const std::string& id) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  return doEngage(ctx, **client, id);
}

std::unique_ptr<cli::Command> newDeputiesListCmd(Context& ctx) {
  auto cmd = newCommandWithArgs("list", "List the deputies you can see", cli::NoArgs());
  auto json = addJSONFlag(*cmd);
  cmd->run = [&ctx, json](cli::Command&, const std::vector<std::string>&) { return runDeputiesList(ctx, *json); };
  return cmd;
}

std::unique_ptr<cli::Command> newDeputiesMissionsCmd(Context& ctx) {
  auto cmd = newCommandWithArgs("missions <deputy-slug>", "List a deputy's missions", cli::ExactArgs(1));
  auto json = addJSONFlag(*cmd);
  cmd->run = [&ctx, json](cli::Command&, const std::vector<std::string>& args) {
    return runDeputiesMissions(ctx, args[0], *json);
  };
  return cmd;
}

struct LaunchOptions {
  std::string mission, notes;
  std::vector<std::string> inputs;
  bool follow = false;
};

std::unique_ptr<cli::Command> newDeputiesLaunchCmd(Context& ctx) {
  auto cmd = newCommandWithArgs("launch <deputy-slug>", "Launch one of a deputy's missions", cli::ExactArgs(1));
  cmd->long_help =
      "Launch a mission on a deputy.\n\nThe run is done with the DEPUTY's identity, environment and manifest — not\n"
      "yours. You authorize it; it acts as itself. That is what makes the run\nattributable afterwards, and it is why "
      "this is not the same as\n`tarvale run --manifest … --task …`, which starts an unattributed run\nwith no "
      "deputy, no mission and no version pinned to it.\n\n--mission takes the mission's SLUG, which is what "
      "\"tarvale deputies missions\"\nprints in the first column. It does not change when the mission is "
      "renamed.\n\nInputs are rendered into the mission's prompt by the server, which also fills in\nthe declared "
      "default for any optional input you leave out.\n\n--notes is free text for this firing alone — what the "
      "mission cannot know in\nadvance: which incident this is about, a caveat about today's data, the branch\nto "
      "look at. The server appends it to the rendered prompt under a heading that\ntells the agent it came from you "
      "and applies to this run only. It changes no\nmission and is not remembered.";
  cmd->example =
      "  tarvale deputies launch pr-sweeper --mission nightly-triage\n  tarvale deputies launch pr-sweeper --mission "
      "nightly-triage --input repo=acme/api --input dry_run=true\n  tarvale deputies launch pr-sweeper --mission "
      "nightly-triage --notes \"staging was restored at 09:00 — ignore drift before that\"";
  auto o = std::make_shared<LaunchOptions>();
  cmd->Flags().String(&o->mission, "mission", "", "", "the mission to launch (required)");
  cmd->Flags().StringArray(&o->inputs, "input", "", {}, "a template input as key=value; repeat for each one");
  cmd->Flags().String(&o->notes, "notes", "", "",
                      "extra instructions for this firing only, appended to the mission's prompt");
  cmd->Flags().Bool(&o->follow, "follow", "", false, "stream the transcript until completion");
  cmd->run = [&ctx, o](cli::Command&, const std::vector<std::string>& args) {
    return launch(ctx, args[0], o->mission, o->inputs, o->notes, o->follow);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newDeputiesMessageCmd(Context& ctx) {
  auto cmd = newCommandWithArgs("message <run-id> <text>",
                                "Send a live message to a deputy's run while it's working", cli::ExactArgs(2));
  cmd->long_help =
      "Send a note to a deputy's run while it is still in progress — feedback, a\ncorrection, or new information the "
      "run needs to factor in.\n\nDelivered as a fresh prompt on the run's own session (docs/specs/deputies 01\n§1.4, "
      "threaded follow-up turns): if the deputy is mid-turn, that turn is\ninterrupted and this message becomes the "
      "next one; if the run has already\nfinished, there is nothing left to factor it into and the server refuses "
      "it.\n\n<run-id> is a run id, not a deputy slug — see \"tarvale runs\" or the run's URL.";
  cmd->example =
      "  tarvale deputies message 3f1e2c4a-8b1d-4e2a-9c1a-2b6e7f8d9a10 \"double-check staging before you touch prod\"";
  cmd->run = [&ctx](cli::Command&, const std::vector<std::string>& args) {
    return runDeputiesMessage(ctx, args[0], args[1]);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newDeputiesEngageCmd(Context& ctx) {
  auto cmd = newCommandWithArgs(
      "engage <engagement-id>", "Take over a deputy's pod to answer a question in person",
      cli::RequireArg("engagement-id",
                      "  <engagement-id>  The engagement to enter — from a Slack link or GET /api/engagements."));
  cmd->example =
      "  tarvale deputies engage 3f1e2c4a-8b1d-4e2a-9c1a-2b6e7f8d9a10\n  (find the id in a Slack link, or GET "
      "/api/engagements)";
  cmd->run = [&ctx](cli::Command&, const std::vector<std::string>& args) { return runDeputiesEngage(ctx, args[0]); };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewDeputiesCmd(Context& ctx) {
  auto group = newCommand("deputies", "Work with deputies — standing workers that run missions");
  group->aliases = {"deputy"};
  group->AddCommand(newDeputiesListCmd(ctx));
  group->AddCommand(newDeputiesMissionsCmd(ctx));
  group->AddCommand(newDeputiesLaunchCmd(ctx));
  group->AddCommand(newDeputiesMessageCmd(ctx));
  group->AddCommand(newDeputiesEngageCmd(ctx));
  return group;
}

}  // namespace tarvale::commands
