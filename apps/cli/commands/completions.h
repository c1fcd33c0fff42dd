// The `completions` group: completion scripts and their set-up.
#pragma once

#include <memory>

#include "apps/cli/commands/context.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewCompletionsCmd(Context& ctx);

}  // namespace tarvale::commands
