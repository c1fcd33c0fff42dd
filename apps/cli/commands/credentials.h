// `tarvale credentials`: secrets the service keeps for spaces and runs.
#pragma once

#include <memory>

#include "apps/cli/commands/context.h"
#include "libs/config/config.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewCredentialsCmd(Context& ctx);

}  // namespace tarvale::commands
