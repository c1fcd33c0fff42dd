// `tarvale config`: view and change the persistent settings.
#pragma once

#include <memory>

#include "apps/cli/commands/context.h"
#include "libs/config/config.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewConfigCmd(Context& ctx);

}  // namespace tarvale::commands
