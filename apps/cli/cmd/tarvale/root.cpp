#include "apps/cli/cmd/tarvale/root.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "apps/cli/api/client.h"
#include "apps/cli/commands/catalogue.h"
#include "apps/cli/commands/config.h"
#include "apps/cli/commands/credentials.h"
#include "apps/cli/commands/login.h"
#include "apps/cli/commands/orgs.h"
#include "apps/cli/commands/pending.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/rfc3339.h"

namespace tarvale::app {
namespace {

struct GlobalFlags {
  std::string api_url;
  std::string token;
  bool insecure = false;
};

bool SkipsRefresh(const std::string& name) {
  return name == "login" || name == "register" || name == "version";
}

// Refreshes an access token with less than a minute left, before the command runs.
void preRefreshToken(config::Config& cfg) {
  if (cfg.RefreshToken.empty() || cfg.TokenExpiresAt.empty()) return;
  auto expiry = ParseRFC3339(cfg.TokenExpiresAt);
  if (!expiry) return;
  if (expiry->ToSystem() - std::chrono::system_clock::now() >= std::chrono::seconds(60)) return;
  api::Client client(cfg.APIURL, "", cfg.Insecure);
  auto auth = client.Refresh(cfg.RefreshToken);
  if (!auth) {
    ui::Err() << "Session expired. Run `tarvale login` to re-authenticate.\n";
    ui::Err().flush();
    std::exit(1);
  }
  cfg.Token = auth->Token;
  cfg.TokenExpiresAt = auth->ExpiresAt;
  if (auto saved = config::Save(cfg); !saved) {
    ui::Err() << "warning: could not save refreshed token: " << saved.error().Message() << "\n";
  }
}

Result<void> preRun(cli::Command& cmd, config::Config& cfg, const GlobalFlags& flags) {
  if (!flags.api_url.empty()) cfg.APIURL = flags.api_url;
  // Asked of the root's own flags: a command's local flag of the same name
  // (config set --insecure) shadows the global one.
  const cli::FlagSet& global = cmd.Root().PersistentFlags();
  if (global.Changed("token")) cfg.Token = flags.token;
  if (global.Changed("insecure")) cfg.Insecure = flags.insecure;
  if (cfg.Insecure) ui::Warn("TLS certificate verification is disabled (--insecure)");
  // Daemon version sync and the SSH-config banner join here once the daemon exists.
  if (!SkipsRefresh(cmd.Name())) preRefreshToken(cfg);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCmd(config::Config& cfg, const std::string& version) {
  auto root = std::make_unique<cli::Command>("tarvale", "Tarvale developer CLI");
  root->long_help =
      ui::DimStyle.Render("Manage Tarvale spaces, credentials and integrations from the command line.");
  root->SetHeadingStyle([](std::string_view text) { return ui::HeadingStyle.Render(text); });

  // Owned by the root command's closure so that it outlives parsing.
  auto flags = std::make_shared<GlobalFlags>();
  auto& pf = root->PersistentFlags();
  pf.String(&flags->api_url, "api-url", "", "", "Override API base URL (default from config)");
  pf.String(&flags->token, "token", "", "", "Override authentication token");
  pf.Bool(&flags->insecure, "insecure", "", false,
          "Skip TLS certificate verification (like curl -k). Only use against a server you trust — "
          "see 'tarvale config set --insecure' to persist it.");
  root->persistent_pre_run = [&cfg, flags](cli::Command& cmd, const std::vector<std::string>&) {
    return preRun(cmd, cfg, *flags);
  };

  using commands::NewPendingCmd;
  root->AddCommand(commands::NewLoginCmd(cfg));
  root->AddCommand(commands::NewRegisterCmd(cfg));
  root->AddCommand(commands::NewOrgCmd(cfg));
  root->AddCommand(commands::NewMemberCmd(cfg));
  root->AddCommand(commands::NewInviteCmd(cfg));
  root->AddCommand(commands::NewAPIKeyCmd(cfg));
  root->AddCommand(commands::NewSpacesCmd(cfg));
  root->AddCommand(NewPendingCmd("run", "Start a headless run"));
  root->AddCommand(NewPendingCmd("runs", "Manage headless runs", {"run-list"}));
  root->AddCommand(NewPendingCmd("deputies", "Work with deputies — standing workers that run missions",
                                 {"deputy"}));
  root->AddCommand(commands::NewStopCmd(cfg));
  root->AddCommand(commands::NewResumeCmd(cfg));
  root->AddCommand(commands::NewForkCmd(cfg));
  root->AddCommand(commands::NewCredentialsCmd(cfg));
  root->AddCommand(commands::NewManifestsCmd(cfg));
  root->AddCommand(commands::NewNetworkProfilesCmd(cfg));
  root->AddCommand(commands::NewToolPoliciesCmd(cfg));
  root->AddCommand(commands::NewSkillsCmd(cfg));
  root->AddCommand(commands::NewIntegrationsCmd(cfg));
  root->AddCommand(NewPendingCmd("ports", "Manage pod ports"));
  root->AddCommand(NewPendingCmd("daemon", "Manage the tarvale background daemon"));
  root->AddCommand(NewPendingCmd(
      "ssh-config", "Manage the Tarvale SSH config (VS Code Remote-SSH host picker integration)"));
  root->AddCommand(commands::NewConfigCmd(cfg));
  root->AddCommand(NewPendingCmd("upgrade", "Update the tarvale CLI to the latest compatible version"));
  root->AddCommand(NewPendingCmd("completions", "Manage shell completions"));
  root->AddCommand(NewVersionCmd(cfg, version));
  return root;
}

}  // namespace tarvale::app
