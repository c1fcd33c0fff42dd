/*
 * Shows the saved settings and changes them. Viewing loads the file and prints it as text or JSON
 * with the URLs redacted. Setting runs in a fixed order: check every given value, update the file,
 * then restart a running daemon so that it reads the new values. Whether a flag was given, not
 * whether its value is empty, decides if a setting changes.
 */
#include "apps/cli/commands/config.h"
#include "apps/cli/commands/json_output.h"

#include "apps/cli/daemonctl/process.h"

#include <sstream>

#include "libs/buildinfo/buildinfo.h"
#include "apps/cli/commands/validate.h"
#include "libs/daemonclient/client.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"
#include "libs/net/url.h"
#include "apps/cli/commands/format.h"

namespace tarvale::commands {
namespace {

std::unique_ptr<cli::Command> newConfigViewCmd(Context& ctx) {
  auto cmd = std::make_unique<cli::Command>("view", "Print effective configuration (token redacted)");
  cmd->aliases = {"show"};
  cmd->args = cli::NoArgs();
  auto json = addJSONFlag(*cmd);
  cmd->run = [&ctx, json](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    // What is on disk, not this invocation's overrides.
    auto cfg = config::Load();
    if (!cfg) return Fail(cfg.error());
    if (*json) {
      // The same settings as the text, never a token.
      sdk::Json out = {{"api_url", net::Redacted(cfg->APIURL)},
                       {"gateway_url", net::Redacted(cfg->GatewayURL)},
                       {"insecure", cfg->Insecure},
                       {"allowed_origins", cfg->AllowedOrigins},
                       {"logged_in", cfg->IsLoggedIn(ctx.now())},
                       {"email", cfg->User ? sdk::Json(cfg->User->Email) : sdk::Json(nullptr)}};
      printJSON(ctx, out);
      return {};
    }
    auto line = [&ctx](const std::string& key, const std::string& value) {
      std::string padded = key;
      // Padding comes before painting, because colour codes would count as characters. The width
      // 15 is exactly the length of "allowed_origins"; resize would cut a longer key, so raise it
      // if one is added.
      padded.resize(15, ' ');
      ctx.io.Out() << "  " << ctx.io.Paint(ui::AccentStyle, padded) << "  " << value << "\n";
    };
    std::string origins = cfg->AllowedOrigins.empty()
                              ? ctx.io.Paint(ui::DimStyle, std::string("(none — only localhost and *.") +
                                                    buildinfo::kWebDomain + " allowed)")
                              : Join(cfg->AllowedOrigins, ", ");
    std::string logged_in = cfg->IsLoggedIn(ctx.now()) ? "yes — " + (cfg->User ? safe(cfg->User->Email) : std::string())
                                              : ctx.io.Paint(ui::DimStyle, "no");
    ctx.io.Out() << "\n";
    line("api_url", safe(net::Redacted(cfg->APIURL)));
    line("gateway_url", safe(net::Redacted(cfg->GatewayURL)));
    line("insecure", cfg->Insecure ? ctx.io.Paint(ui::WarnStyle, "yes — TLS certificate verification is disabled") : "no");
    line("allowed_origins", origins);
    line("logged in", logged_in);
    ctx.io.Out() << "\n";
    ctx.io.Out().flush();
    return {};
  };
  return cmd;
}

struct SetFlags {
  std::string api_url, gateway_url, web_origins;
  bool insecure = false, no_restart = false;
};

// Applies new settings to a running daemon by restarting it.
Result<void> applyToDaemon(const Context& ctx, bool no_restart) {
  if (no_restart) {
    ctx.io.Info("Skipping daemon restart (--no-restart). Change applies on next daemon start.");
    return {};
  }
  if (!ctx.DaemonClient()->GetStatus()) {
    ctx.io.Info("Daemon not running — change will apply on next `tarvale daemon start`.");
    return {};
  }
  ctx.io.Info("Restarting daemon to pick up new config…");
  // The old daemon must be gone before a new one starts. If stopping fails, the error is returned
  // and no second daemon is launched.
  if (auto r = daemonctl::stopAndWaitForDaemon(ctx.io, false); !r) return r;
  return daemonctl::startDaemon(ctx.io, *ctx.DaemonClient());
}

std::unique_ptr<cli::Command> newConfigSetCmd(Context& ctx) {
  auto cmd = std::make_unique<cli::Command>(
      "set", "Persist config to ~/.tarvale/config.json and restart the daemon to apply");
  cmd->args = cli::NoArgs();
  cmd->example = std::string("  tarvale config set --api-url ") + buildinfo::kPublicURL + "\n" +
                 "  tarvale config set --web-origins http://localhost:3000,https://staging." + buildinfo::kWebDomain +
                 "\n"
                 "  tarvale config set --web-origins \"\"    # clear the list\n"
                 "  tarvale config set --insecure          # skip TLS verification for every future request\n"
                 "  tarvale config set --insecure=false    # turn it back off";
  // The flags are shared with the run function because the parser fills them after this function
  // has returned.
  auto flags = std::make_shared<SetFlags>();
  auto& f = cmd->Flags();
  f.String(&flags->api_url, "api-url", "", "", "API base URL (http(s)://…)");
  f.String(&flags->gateway_url, "gateway-url", "", "", "Gateway WebSocket URL (ws(s)://…)");
  f.String(&flags->web_origins, "web-origins", "", "",
           "Comma-separated extra browser origins the daemon allows; empty string clears the list");
  f.Bool(&flags->insecure, "insecure", "", false,
         "Skip TLS certificate verification for every future request (like curl -k). Only use against a server "
         "you trust.");
  f.Bool(&flags->no_restart, "no-restart", "", false, "Don't restart the running daemon after writing");
  cmd->run = [&ctx, flags](cli::Command& self, const std::vector<std::string>&) -> Result<void> {
    // Changed tells a flag that was given from one left at its default. That is how `--web-origins
    // ""` clears the list and `--insecure=false` turns the setting off, while leaving them out
    // keeps what is saved.
    auto given = [&](const char* name) { return self.Flags().Changed(name); };
    if (!given("api-url") && !given("gateway-url") && !given("web-origins") && !given("insecure")) {
      return Fail("no fields to update — pass at least one of --api-url, --gateway-url, --web-origins, --insecure");
    }
    // Every value is checked before the file is touched; then only the given
    // fields change, under the file's lock.
    if (given("api-url")) {
      if (auto r = validateAPIURL(flags->api_url); !r) return r;
    }
    if (given("gateway-url")) {
      if (auto r = validateGatewayURL(flags->gateway_url); !r) return r;
    }
    // Parsed out here rather than inside the update, so a bad origin fails before the file is
    // opened for change. The list is used only if the flag was given.
    std::vector<std::string> origins;
    if (given("web-origins")) {
      auto parsed = parseWebOrigins(flags->web_origins);
      if (!parsed) return Fail(parsed.error());
      origins = std::move(*parsed);
    }
    // Loading first reports a config that cannot be read with its own error, before an update is
    // tried. The loaded value is not used further: the update below works on the config passed to
    // it.
    if (auto current = config::Load(); !current) return Fail(current.error());
    auto cfg = config::Update([&](config::Config& c) {
      if (given("api-url")) c.APIURL = flags->api_url;
      if (given("gateway-url")) c.GatewayURL = flags->gateway_url;
      if (given("web-origins")) c.AllowedOrigins = origins;
      if (given("insecure")) c.Insecure = flags->insecure;
    });
    if (!cfg) return Fail(Errorf("save config: {}", cfg.error()));
    // Warns only when this call turns verification off, not when the setting was already on and
    // another field changed.
    if (given("insecure") && flags->insecure) {
      ctx.io.Warn(
          "TLS certificate verification will be disabled for every future request until you run `tarvale "
          "config set --insecure=false`");
    }
    ctx.io.Success("Wrote ~/.tarvale/config.json");
    return applyToDaemon(ctx, flags->no_restart);
  };
  return cmd;
}

}  // namespace

// The view and set commands keep a reference to ctx in their run functions, so ctx must live as
// long as the returned command.
std::unique_ptr<cli::Command> NewConfigCmd(Context& ctx) {
  auto cmd = std::make_unique<cli::Command>("config", "View and change persistent CLI/daemon configuration");
  cmd->AddCommand(newConfigViewCmd(ctx));
  cmd->AddCommand(newConfigSetCmd(ctx));
  return cmd;
}

}  // namespace tarvale::commands
