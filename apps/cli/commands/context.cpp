/*
 * Supplies the default client makers and clock of a Context and the login check in front of
 * service calls. Each client is made from the configuration at the time of the call.
 */
#include "apps/cli/commands/context.h"

namespace tarvale::commands {

Context::Context(config::Config& config, ui::IO& streams)
    : cfg(config),
      io(streams),
      newAPIClient(NewServiceClient),
      newDaemonClient([] { return std::make_unique<daemonclient::Client>(); }),
      now(Time::Now) {}

Result<std::unique_ptr<api::Client>> Context::LoggedInClient() const {
  if (auto r = requireLogin(cfg, now()); !r) return Fail(r.error());
  return APIClient();
}

// Works on a copy, so the stored login stays intact while this client gets an empty token.
std::unique_ptr<api::Client> Context::AnonymousClient() const {
  config::Config anonymous = cfg;
  anonymous.Token.clear();
  return newAPIClient(anonymous);
}

Result<void> requireLogin(const config::Config& cfg, Time now) {
  if (cfg.IsLoggedIn(now)) return {};
  return Fail("not logged in — run: tarvale login");
}

std::unique_ptr<api::Client> NewServiceClient(const config::Config& cfg) {
  auto client = std::make_unique<api::Client>(cfg.APIURL, cfg.Token, cfg.Insecure);
  client->SetSentinelTexts("no server configured — run `tarvale login --server <url>` first",
                           "session expired — run `tarvale login`, then reconnect");
  // The maker runs afresh on each request for a client, so these texts are set every time.
  return client;
}

}  // namespace tarvale::commands
