/*
 * Assembles the command tree and the hook that prepares the shared context before a command does
 * its own work. Parsing writes the global flags into one shared struct, and the hook later copies
 * them over the loaded configuration in ctx.cfg. With the configuration settled, the hook brings
 * the daemon into step, may show the SSH config banner, and refreshes a token about to expire.
 * That order matters, because the later steps read the configuration that the earlier ones have
 * overridden. Closures hold ctx by reference, so ctx must outlive the returned tree.
 */
#include "apps/cli/cmd/tarvale/root.h"

#include <chrono>
#include <cstdlib>

#include "libs/api/client.h"
#include "apps/cli/commands/catalogue.h"
#include "apps/cli/commands/config.h"
#include "apps/cli/commands/credentials.h"
#include "apps/cli/commands/login.h"
#include "apps/cli/commands/orgs.h"
#include "apps/cli/commands/daemon.h"
#include "apps/cli/commands/deputies.h"
#include "apps/cli/commands/sshconfig.h"
#include "apps/cli/commands/ports.h"
#include "apps/cli/commands/runs.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/commands/completions.h"
#include "apps/cli/commands/upgrade.h"
#include "apps/cli/daemonctl/sync.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/rfc3339.h"

namespace tarvale::app {
namespace {

// Raw parse results. The defaults cannot tell "not given" from "given as false", which is why
// preRun asks the flag set whether token and insecure were changed.
struct GlobalFlags {
  std::string api_url;
  std::string token;
  bool insecure = false;
};

// Callers pass the command's own name, not its top-level name, so a nested command called `login`
// would match as well.
bool SkipsRefresh(const std::string& name) {
  return name == "login" || name == "register" || name == "version" || name == "logout";
}

// Refreshes an access token with less than a minute left, before the command runs.
Result<void> preRefreshToken(commands::Context& ctx) {
  config::Config& cfg = ctx.cfg;
  if (cfg.RefreshToken.empty() || cfg.TokenExpiresAt.empty()) return {};
  // An expiry that cannot be parsed is no error: the command goes ahead with the token it has.
  auto expiry = ParseRFC3339(cfg.TokenExpiresAt);
  if (!expiry) return {};
  // With 30 seconds left the token is refreshed, and with exactly 60 it is kept. A token already
  // expired gives a negative difference and is refreshed too.
  if (expiry->ToSystem() - ctx.now().ToSystem() >= std::chrono::seconds(60)) return {};
  auto refreshed =
      config::RefreshToken(cfg, [&ctx](const std::string& token) { return ctx.AnonymousClient()->Refresh(token); });
  // Whatever made the refresh fail, the user is told to log in again. The message is written here,
  // so the returned error carries just the exit status.
  if (!refreshed) {
    ctx.io.Err() << "Session expired. Run `tarvale login` to re-authenticate.\n";
    ctx.io.Err().flush();
    return Fail(Error::ExitStatus(1));
  }
  // A new token was obtained but could not be stored. The command can still run, so this is only a
  // warning.
  if (!refreshed->saved) {
    ctx.io.Err() << "warning: could not save refreshed token: " << refreshed->saved.error().Message() << "\n";
  }
  return {};
}

// The name of the command under the root that cmd belongs to.
std::string topLevelName(const cli::Command& cmd) {
  // Climbs until the parent is the root. For `tarvale member role`, c moves from role to member
  // and stops, giving "member"; the root itself yields its own name.
  const cli::Command* c = &cmd;
  while (c->Parent() && c->Parent()->Parent()) c = c->Parent();
  return c->Name();
}

Result<void> preRun(cli::Command& cmd, commands::Context& ctx, const GlobalFlags& flags,
                    const std::string& version) {
  // A reference, so each override below is seen by everything that reads ctx.cfg afterwards.
  config::Config& cfg = ctx.cfg;
  if (!flags.api_url.empty()) cfg.APIURL = flags.api_url;
  // Asked of the root's own flags: a command's local flag of the same name
  // (config set --insecure) shadows the global one.
  const cli::FlagSet& global = cmd.Root().PersistentFlags();
  // A token for scripts and CI, as --token gives it; the flag wins. Its
  // expiry is not the stored token's, and the stored refresh token belongs
  // to another session, so neither applies to it.
  const char* env_token = std::getenv("TARVALE_TOKEN");
  // A variable that is set but empty counts as absent.
  bool from_env = !global.Changed("token") && env_token && *env_token;
  if (from_env) {
    cfg.Token = env_token;
    // Without an expiry preRefreshToken returns at once.
    cfg.TokenExpiresAt.clear();
  }
  if (global.Changed("token")) cfg.Token = flags.token;
  ctx.own_token = from_env || global.Changed("token");
  // Testing for a change rather than for true lets `--insecure=false` override a stored true.
  if (global.Changed("insecure")) cfg.Insecure = flags.insecure;
  // Tested after the override, so a stored setting warns just as the flag does.
  if (cfg.Insecure) ctx.io.Warn("TLS certificate verification is disabled (--insecure)");
  const std::string top = topLevelName(cmd);
  if (!daemonctl::SkipsDaemonSync(top, cmd.CommandPath())) {
    daemonctl::EnsureDaemonInSync(ctx.io, *ctx.DaemonClient(), version, top);
  }
  // The top-level name rules out the subcommands of ssh-config and daemon along with the groups
  // themselves.
  if (top != "ssh-config" && top != "daemon" && !SkipsRefresh(cmd.Name())) commands::MaybePrintSSHConfigBanner(ctx);
  if (!SkipsRefresh(cmd.Name()) && !from_env) return preRefreshToken(ctx);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCmd(commands::Context& ctx, const std::string& version) {
  auto root = std::make_unique<cli::Command>("tarvale", "Tarvale developer CLI");
  root->long_help =
      ctx.io.Paint(ui::DimStyle, "Manage Tarvale spaces, credentials and integrations from the command line.");
  root->SetHeadingStyle([&ctx](std::string_view text) { return ctx.io.Paint(ui::HeadingStyle, text); });
  root->SetOut(ctx.io.Out());
  root->SetErr(ctx.io.Err());

  // Owned by the root command's closure so that it outlives parsing.
  auto flags = std::make_shared<GlobalFlags>();
  auto& pf = root->PersistentFlags();
  pf.String(&flags->api_url, "api-url", "", "", "Override API base URL (default from config)");
  pf.String(&flags->token, "token", "", "", "Override authentication token");
  pf.Bool(&flags->insecure, "insecure", "", false,
          "Skip TLS certificate verification (like curl -k). Only use against a server you trust — "
          "see 'tarvale config set --insecure' to persist it.");
  // version is copied into the closure, since the parameter is a reference that need not live
  // until the command runs.
  root->version = [&ctx, version](cli::Command&, const std::vector<std::string>&) {
    return printVersions(ctx, version);
  };
  // This copy of the shared pointer keeps the flag targets alive after NewRootCmd returns. The
  // struct is read only when the hook runs, by which time parsing has filled it.
  root->persistent_pre_run = [&ctx, flags, version](cli::Command& cmd, const std::vector<std::string>&) {
    return preRun(cmd, ctx, *flags, version);
  };

  root->AddCommand(commands::NewLoginCmd(ctx));
  root->AddCommand(commands::NewRegisterCmd(ctx));
  root->AddCommand(commands::NewLogoutCmd(ctx));
  root->AddCommand(commands::NewOrgCmd(ctx));
  root->AddCommand(commands::NewMemberCmd(ctx));
  root->AddCommand(commands::NewInviteCmd(ctx));
  root->AddCommand(commands::NewAPIKeyCmd(ctx));
  root->AddCommand(commands::NewSpacesCmd(ctx));
  root->AddCommand(commands::NewRunCmd(ctx));
  root->AddCommand(commands::NewRunsCmd(ctx));
  root->AddCommand(commands::NewDeputiesCmd(ctx));
  root->AddCommand(commands::NewStopCmd(ctx));
  root->AddCommand(commands::NewResumeCmd(ctx));
  root->AddCommand(commands::NewForkCmd(ctx));
  root->AddCommand(commands::NewCredentialsCmd(ctx));
  root->AddCommand(commands::NewManifestsCmd(ctx));
  root->AddCommand(commands::NewNetworkProfilesCmd(ctx));
  root->AddCommand(commands::NewToolPoliciesCmd(ctx));
  root->AddCommand(commands::NewSkillsCmd(ctx));
  root->AddCommand(commands::NewIntegrationsCmd(ctx));
  root->AddCommand(commands::NewPortsCmd(ctx));
  root->AddCommand(NewDaemonCmd(ctx, version));
  root->AddCommand(commands::NewSSHConfigCmd(ctx));
  root->AddCommand(commands::NewConfigCmd(ctx));
  root->AddCommand(commands::NewUpgradeCmd(ctx, version));
  root->AddCommand(commands::NewCompletionsCmd(ctx));
  root->AddCommand(NewVersionCmd(ctx, version));
  return root;
}

}  // namespace tarvale::app
