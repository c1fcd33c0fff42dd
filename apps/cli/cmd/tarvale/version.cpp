/*
 * Reports the versions of the client, the local daemon and the API server, as text lines or as one
 * JSON object. The version command's closure picks the form by its JSON flag, while the root's
 * `--version` goes straight to the text form. Both forms ask the daemon first, contact the server
 * only when an API address is configured, and return success whatever the lookups gave.
 */
#include <string>

#include "libs/api/client.h"
#include "apps/cli/cmd/tarvale/root.h"
#include "libs/daemonclient/client.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/json_output.h"
#include "libs/cli/args.h"
#include "libs/net/url.h"

namespace tarvale::app {
namespace {

// A daemon or server that answers with an empty version shows as `dev`, which keeps it apart from
// one that did not answer at all.
std::string nonEmpty(const std::string& v) { return v.empty() ? "dev" : v; }

// Null where a component is not running, not configured or unreachable.
Result<void> printVersionsJSON(const commands::Context& ctx, const std::string& version) {
  // Setting every key up front gives a consumer the same four each time; the lookups below only
  // replace nulls.
  sdk::Json out = {{"cli", version}, {"daemon", nullptr}, {"server", nullptr}, {"api_url", nullptr}};
  if (auto daemon = ctx.DaemonClient()->GetStatus()) out["daemon"] = nonEmpty(daemon->Version);
  if (!ctx.cfg.APIURL.empty()) {
    out["api_url"] = net::Redacted(ctx.cfg.APIURL);
    if (auto server = ctx.AnonymousClient()->ServerVersion()) out["server"] = nonEmpty(*server);
  }
  commands::printJSON(ctx, out);
  return {};
}

}  // namespace

Result<void> printVersions(const commands::Context& ctx, const std::string& version) {
  ctx.io.Info("CLI       " + version);
  auto daemon = ctx.DaemonClient()->GetStatus();
  ctx.io.Info(daemon ? "Daemon    " + nonEmpty(daemon->Version) : "Daemon    not running");
  if (ctx.cfg.APIURL.empty()) {
    ctx.io.Info("Server    not configured");
    return {};
  }
  auto client = ctx.AnonymousClient();
  auto server = client->ServerVersion();
  if (!server) {
    ctx.io.Info("Server    unreachable (" + commands::safe(net::Redacted(ctx.cfg.APIURL)) + ")");
    return {};
  }
  ctx.io.Info("Server    " + commands::safe(nonEmpty(*server)) + "   @ " +
              ctx.io.Paint(ui::DimStyle, commands::safe(net::Redacted(ctx.cfg.APIURL))));
  return {};
}

std::unique_ptr<cli::Command> NewVersionCmd(commands::Context& ctx, const std::string& version) {
  auto cmd = std::make_unique<cli::Command>("version", "Print the CLI, daemon, and API server versions");
  cmd->long_help =
      "Prints three versions side-by-side so you can spot drift:\n\n"
      "  CLI       — this binary\n"
      "  Daemon    — the local tarvale-daemon, if installed and running\n"
      "  Server    — the tarvale API the CLI is configured to talk to, when reachable\n\n"
      "Lines for unavailable components are reported as \"not running\" / \"unreachable\"\n"
      "rather than failing the command, so it's safe to run anywhere.";
  cmd->args = cli::ArbitraryArgs();
  auto json = commands::addJSONFlag(*cmd);
  // The flag has its parsed value only once the command runs, hence the dereference inside the
  // closure and not while the command is built.
  cmd->run = [&ctx, version, json](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    if (*json) return printVersionsJSON(ctx, version);
    return printVersions(ctx, version);
  };
  return cmd;
}

}  // namespace tarvale::app
