// `tarvale daemon`: start, stop, restart, status, install, uninstall and logs.
// Running the daemon itself is apps/cli/daemonctl's.
#pragma once

#include <memory>
#include <string>

#include "apps/cli/commands/context.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

// version: the client's, which install compares with the daemon's.
std::unique_ptr<cli::Command> NewDaemonCmd(Context& ctx, const std::string& version);

// The group's larger commands, each in a file of its own.
std::unique_ptr<cli::Command> newDaemonStatusCmd(Context& ctx);
std::unique_ptr<cli::Command> newDaemonInstallCmd(Context& ctx, const std::string& version);

}  // namespace tarvale::commands
