#include <string>

#include "apps/cli/api/client.h"
#include "apps/cli/cmd/tarvale/root.h"
#include "apps/cli/daemonclient/client.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/cli/args.h"

namespace tarvale::app {
namespace {

std::string nonEmpty(const std::string& v) { return v.empty() ? "dev" : v; }

}  // namespace

std::unique_ptr<cli::Command> NewVersionCmd(config::Config& cfg, const std::string& version) {
  auto cmd = std::make_unique<cli::Command>("version", "Print the CLI, daemon, and API server versions");
  cmd->long_help =
      "Prints three versions side-by-side so you can spot drift:\n\n"
      "  CLI       — this binary\n"
      "  Daemon    — the local tarvale-daemon, if installed and running\n"
      "  Server    — the tarvale API the CLI is configured to talk to, when reachable\n\n"
      "Lines for unavailable components are reported as \"not running\" / \"unreachable\"\n"
      "rather than failing the command, so it's safe to run anywhere.";
  cmd->args = cli::ArbitraryArgs();
  cmd->run = [&cfg, version](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    ui::Info("CLI       " + version);
    auto daemon = daemonclient::GetStatus();
    ui::Info(daemon ? "Daemon    " + nonEmpty(daemon->Version) : "Daemon    not running");
    if (cfg.APIURL.empty()) {
      ui::Info("Server    not configured");
      return {};
    }
    api::Client client(cfg.APIURL, "", cfg.Insecure);
    auto server = client.ServerVersion();
    if (!server) {
      ui::Info("Server    unreachable (" + cfg.APIURL + ")");
      return {};
    }
    ui::Info("Server    " + nonEmpty(*server) + "   @ " + ui::DimStyle.Render(cfg.APIURL));
    return {};
  };
  return cmd;
}

}  // namespace tarvale::app
