#include "apps/cli/commands/common.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> newCommand(std::string use, std::string short_help, std::string example) {
  auto cmd = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  cmd->example = std::move(example);
  return cmd;
}

std::unique_ptr<cli::Command> newCommandWithArgs(std::string use, std::string short_help,
                                                 cli::ArgsValidator args) {
  auto cmd = newCommand(std::move(use), std::move(short_help));
  cmd->args = std::move(args);
  return cmd;
}

Result<OrgSession> orgSession(const Context& ctx) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  std::string org = ctx.cfg.ActiveOrgID();
  if (org.empty()) return Fail("no active org");
  return OrgSession{std::move(*client), org};
}

}  // namespace tarvale::commands
