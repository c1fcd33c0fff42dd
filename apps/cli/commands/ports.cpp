#include "apps/cli/commands/ports.h"

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/json_output.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/cli/args.h"
#include "libs/tunnel/forward.h"
#include "libs/spacedial/dial.h"

namespace tarvale::commands {
namespace {

// A scheme other than http, https or probing, the empty one included, is shown as tcp, so the raw
// text never reaches the terminal.
std::string protoCell(const Context& ctx, const std::string& scheme) {
  if (scheme == "http" || scheme == "https") return ctx.io.Paint(ui::LinkStyle, scheme);
  if (scheme == "probing") return ctx.io.Paint(ui::DimStyle, "probing…");
  return ctx.io.Paint(ui::DimStyle, "tcp");
}

// Looks up the local port that a pod port is forwarded to, and shows a dash when there is none.
// The warning arrow marks a local port that differs: pod port 3000 on local port 3001 gives "→ ⚠
// :3001", while 3000 on 3000 gives a plain arrow.
std::string hostCell(const Context& ctx, int64_t port, const std::map<int64_t, int>& forwarded) {
  auto it = forwarded.find(port);
  if (it == forwarded.end()) return ctx.io.Paint(ui::DimStyle, "—");
  bool same = it->second == port;
  std::string arrow = same ? ctx.io.Paint(ui::Style(false, true, ui::kAccentColor), "→")
                           : ctx.io.Paint(ui::Style(false, true, ui::kWarnColor), "→ ⚠");
  return fmt::format("{} :{}", arrow, it->second);
}

constexpr const char* kForwardLong =
    "Forward ports from inside the pod to your local machine.\n\nEach mapping is "
    "[local-port:]remote-port. When local-port is omitted it\ndefaults to remote-port.";
constexpr const char* kForwardExample =
    "  tarvale ports forward my-session 3000              # pod:3000 → localhost:3000\n"
    "  tarvale ports forward my-session 8080:3000         # pod:3000 → localhost:8080\n"
    "  tarvale ports forward my-session 5173 8080:3000    # multiple at once";

// The name has a use only together with background; the run lambda rejects it otherwise.
struct ForwardOptions {
  bool background = false;
  std::string name;
};
constexpr const char* kExposeLong =
    "Make local services reachable from inside the pod.\n\nEach mapping defaults to localhost. "
    "Use host:port for non-localhost services.";
constexpr const char* kExposeExample =
    "  tarvale ports expose my-session 5432                    # localhost:5432 at pod:5432\n"
    "  tarvale ports expose my-session 15432:5432              # localhost:5432 at pod:15432\n"
    "  tarvale ports expose my-session 192.168.1.1:5432        # custom host at pod:5432";

// The signature that tunnel::Forward and tunnel::Expose share: gateway URL, token, mappings, the
// config's Insecure setting, then the output and error streams.
template <typename Mapping>
using RunFn = Result<void> (*)(const std::string&, const std::string&, const std::vector<Mapping>&,
                               bool, std::ostream&, std::ostream&);

// forward and expose: the space, every mapping checked before anything is
// opened, the gateway, one line per mapping, then the run until interrupted.
template <typename Mapping, typename Parse, typename Line>
Result<void> runMapped(Context& ctx, const std::vector<std::string>& args, Parse parse, Line line,
                       RunFn<Mapping> run) {
  // No login check of its own: without one the first service call fails.
  auto client = ctx.APIClient();
  auto id = resolveSessionID(ctx, *client, args[0]);
  if (!id) return Fail(id.error());
  std::vector<Mapping> mappings;
  for (size_t i = 1; i < args.size(); ++i) {
    auto m = parse(args[i]);
    if (!m) return Fail(m.error());
    mappings.push_back(*m);
  }
  auto info = client->ConnectSpace(*id);
  if (!info) return Fail(Errorf("get connect info: {}", info.error()));
  std::string url = spacedial::GatewayURL(ctx.cfg, *info, *id);
  for (const auto& m : mappings) ctx.io.Out() << line(m);
  return run(url, info->Token, mappings, ctx.cfg.Insecure, ctx.io.Out(), ctx.io.Err());
}

}  // namespace

// A null forwarded leaves the HOST column out. A map that is present but empty keeps the column
// and fills it with dashes.
void printPortsTable(const Context& ctx, const std::vector<sdk::PortInfo>& ports,
                     const std::map<int64_t, int>* forwarded) {
  if (ports.empty()) {
    ctx.io.EmptyMsg("No ports listening inside the pod.");
    return;
  }
  std::vector<std::string> headers = {"PORT", "PROTO", "PROCESS"};
  if (forwarded) headers.push_back("HOST");
  auto table = ui::NewTable(headers);
  for (const auto& p : ports) {
    std::vector<std::string> row = {std::to_string(p.Port), protoCell(ctx, p.Scheme),
                                    p.Process.empty() ? ctx.io.Paint(ui::DimStyle, "—") : safe(p.Process)};
    // The same test as for the header, so that rows have as many cells as there are columns.
    if (forwarded) row.push_back(hostCell(ctx, p.Port, *forwarded));
    table.AddRow(std::move(row));
  }
  ctx.io.PrintTable(table);
}

namespace {

Result<void> runPortsList(const Context& ctx, const std::string& space, bool json) {
  // No login check of its own: without one the first service call fails.
  auto client = ctx.APIClient();
  auto id = resolveSessionID(ctx, *client, space);
  if (!id) return Fail(id.error());
  auto ports = client->SessionPorts(*id);
  if (!ports) return Fail(Errorf("get ports: {}", ports.error()));
  if (json) {
    printJSON(ctx, jsonArray(*ports));
    return {};
  }
  printPortsTable(ctx, *ports);
  printDaemonTunnels(ctx, *id);
  return {};
}

// The daemon keeps the forwards; every mapping is checked first.
Result<void> forwardWithDaemon(const Context& ctx, const std::vector<std::string>& args, const std::string& name) {
  auto client = ctx.APIClient();
  auto id = resolveSessionID(ctx, *client, args[0]);
  if (!id) return Fail(id.error());
  std::vector<std::string> mappings(args.begin() + 1, args.end());
  for (const auto& m : mappings) {
    if (auto r = tunnel::ParseForwardMapping(m); !r) return Fail(r.error());
  }
  return forwardInBackground(ctx, *id, mappings, name);
}

Result<void> runPortsForward(Context& ctx, const std::vector<std::string>& args, const ForwardOptions& o) {
  if (!o.name.empty() && !o.background) return Fail("--name needs --background");
  if (o.background) return forwardWithDaemon(ctx, args, o.name);
  return runMapped<tunnel::ForwardMapping>(
      ctx, args, tunnel::ParseForwardMapping,
      [&ctx](const tunnel::ForwardMapping& m) {
        return fmt::format("  {} {}\n", ctx.io.Paint(ui::AccentStyle, fmt::format("pod:{} →", m.RemotePort)),
                           ctx.io.Paint(ui::BoldStyle, fmt::format("localhost:{}", m.LocalPort)));
      },
      tunnel::Forward);
}

Result<void> runPortsExpose(Context& ctx, const std::vector<std::string>& args) {
  return runMapped<tunnel::ExposeMapping>(
      ctx, args, tunnel::ParseExposeMapping,
      [&ctx](const tunnel::ExposeMapping& m) {
        return fmt::format("  {} {}\n", ctx.io.Paint(ui::AccentStyle, safe(m.LocalAddr) + " →"),
                           ctx.io.Paint(ui::BoldStyle, fmt::format("pod:{}", m.RemotePort)));
      },
      tunnel::Expose);
}

using Args = std::vector<std::string>;

std::unique_ptr<cli::Command> newPortsListCmd(Context& ctx) {
  auto cmd = newCommand("list <session>", "Show ports listening inside the pod", "  tarvale ports list my-session");
  cmd->args = cli::ExactArgs(1);
  cmd->valid_args_function = completeSessionIDs(ctx);
  auto json = addJSONFlag(*cmd);
  cmd->run = [&ctx, json](cli::Command&, const Args& args) { return runPortsList(ctx, args[0], *json); };
  return cmd;
}

std::unique_ptr<cli::Command> newPortsForwardCmd(Context& ctx) {
  auto cmd = newCommand("forward <session> [local-port:]remote-port ...", "Forward one or more pod ports to localhost",
                        kForwardExample);
  cmd->long_help = kForwardLong;
  cmd->args = cli::MinimumNArgs(2);
  cmd->valid_args_function = completeSessionIDs(ctx);
  auto o = std::make_shared<ForwardOptions>();
  cmd->Flags().Bool(&o->background, "background", "", false,
                    "Have the daemon keep the forward up after this command ends, until ports stop");
  cmd->Flags().String(&o->name, "name", "", "", "A name for the background tunnel (what ports stop takes)");
  cmd->run = [&ctx, o](cli::Command&, const Args& args) { return runPortsForward(ctx, args, *o); };
  return cmd;
}

std::unique_ptr<cli::Command> newPortsExposeCmd(Context& ctx) {
  auto cmd = newCommand("expose <session> <port>[:<pod-port>] ...", "Expose local services inside the pod", kExposeExample);
  cmd->long_help = kExposeLong;
  cmd->args = cli::MinimumNArgs(2);
  cmd->valid_args_function = completeSessionIDs(ctx);
  cmd->run = [&ctx](cli::Command&, const Args& args) { return runPortsExpose(ctx, args); };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewPortsCmd(Context& ctx) {
  auto group = newCommand("ports", "Manage pod ports");
  group->AddCommand(newPortsListCmd(ctx));
  group->AddCommand(newPortsForwardCmd(ctx));
  group->AddCommand(newPortsExposeCmd(ctx));
  group->AddCommand(newAutoForwardCmd(ctx));
  group->AddCommand(newPortsStopCmd(ctx));
  return group;
}

}  // namespace tarvale::commands
