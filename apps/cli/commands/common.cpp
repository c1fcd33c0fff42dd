#include "apps/cli/commands/common.h"

namespace tarvale::commands {

Result<std::unique_ptr<api::Client>> loggedInClient(const config::Config& cfg) {
  if (auto r = config::requireLogin(cfg); !r) return Fail(r.error());
  return std::make_unique<api::Client>(cfg.APIURL, cfg.Token, cfg.Insecure);
}

}  // namespace tarvale::commands
