// `tarvale daemon` and the routines other commands use to run the daemon.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/cli/commands/context.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewDaemonCmd(Context& ctx);

std::string tarvaleDir();
std::string daemonSocketPath();
std::string daemonPIDPath();
std::string daemonLogPath();

Result<std::string> findDaemonBinary();
Result<void> startDaemon(const Context& ctx);
Result<void> stopAndWaitForDaemon(const Context& ctx, bool verbose);
// Never fails: it says whether the daemon came up within 5 seconds.
Result<void> waitForDaemonReady(const Context& ctx);
std::vector<int> findOrphanDaemons();
void sweepOrphanDaemons(const Context& ctx);
std::string formatUptime(int64_t seconds);

}  // namespace tarvale::commands
