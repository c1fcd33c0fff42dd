/*
 * Makes placeholder commands whose run returns an error with the command's path, taken from self
 * when called.
 */
#include "apps/cli/commands/pending.h"

#include "libs/cli/args.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewPendingCmd(std::string use, std::string short_help,
                                            std::vector<std::string> aliases) {
  auto cmd = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  cmd->aliases = std::move(aliases);
  // Takes whatever arguments come, so the user sees that error, not one about usage.
  cmd->args = cli::ArbitraryArgs();
  cmd->run = [](cli::Command& self, const std::vector<std::string>&) -> Result<void> {
    return Fail(Errorf("{} is not available in this build yet", self.CommandPath()));
  };
  return cmd;
}

}  // namespace tarvale::commands
