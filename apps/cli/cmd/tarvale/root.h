// The root command: global flags, the pre-run hook and the top-level command list.
#pragma once

#include <memory>
#include <string>

#include "apps/cli/commands/context.h"
#include "libs/cli/command.h"

namespace tarvale::app {

std::unique_ptr<cli::Command> NewRootCmd(commands::Context& ctx, const std::string& version);
std::unique_ptr<cli::Command> NewVersionCmd(commands::Context& ctx, const std::string& version);
// What `version` prints (also `tarvale --version`).
Result<void> printVersions(const commands::Context& ctx, const std::string& version);

}  // namespace tarvale::app
