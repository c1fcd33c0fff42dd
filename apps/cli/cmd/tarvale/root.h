// The root command: global flags, the pre-run hook and the top-level command list.
#pragma once

#include <memory>
#include <string>

#include "apps/cli/config/config.h"
#include "libs/cli/command.h"

namespace tarvale::app {

std::unique_ptr<cli::Command> NewRootCmd(config::Config& cfg, const std::string& version);
std::unique_ptr<cli::Command> NewVersionCmd(config::Config& cfg, const std::string& version);

}  // namespace tarvale::app
