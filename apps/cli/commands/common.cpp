#include "apps/cli/commands/common.h"

namespace tarvale::commands {

Result<std::unique_ptr<api::Client>> loggedInClient(const config::Config& cfg) {
  if (auto r = config::requireLogin(cfg); !r) return Fail(r.error());
  return std::make_unique<api::Client>(cfg.APIURL, cfg.Token, cfg.Insecure);
}

std::unique_ptr<cli::Command> newCommand(std::string use, std::string short_help, std::string example) {
  auto cmd = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  cmd->example = std::move(example);
  return cmd;
}

}  // namespace tarvale::commands
