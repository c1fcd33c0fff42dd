// `tarvale config`: view and change the persistent settings.
#pragma once

#include <memory>

#include "apps/cli/config/config.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewConfigCmd(config::Config& cfg);

}  // namespace tarvale::commands
