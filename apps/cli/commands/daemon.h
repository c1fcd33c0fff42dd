// `tarvale daemon` and the routines other commands use to run the daemon.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/cli/commands/context.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

// The daemon's executable and process name.
inline constexpr const char* kDaemonName = "tarvale-daemon";

// version: the client's, which install compares with the daemon's.
std::unique_ptr<cli::Command> NewDaemonCmd(Context& ctx, const std::string& version);

std::string tarvaleDir();
std::string daemonSocketPath();
std::string daemonPIDPath();
std::string daemonLogPath();

std::string systemdServicePath();

Result<std::string> findDaemonBinary();
// findDaemonBinary, extracting this client's daemon again when the one found
// reports another version (it would start a daemon that disagrees with us).
Result<std::string> findCurrentDaemonBinary(const Context& ctx);
// `exe --version`, trimmed; nothing when it fails or prints nothing.
std::optional<std::string> daemonBinaryVersion(const std::string& exe);
bool isDaemonInstalled();
// Whether `systemctl --user` reaches a running user service manager.
bool systemdUserManagerRuns();
// The unit file's text; a value holding a line break is refused.
Result<std::string> renderSystemdUnit(const std::string& exe, const std::string& path_env,
                                      const std::string& log_path);
Result<void> installSystemdUnit(const Context& ctx, const std::string& exe, const std::string& log_path,
                                bool start_now);
Result<void> uninstallSystemdUnit(const Context& ctx);
Result<void> startDaemon(const Context& ctx);
Result<void> stopAndWaitForDaemon(const Context& ctx, bool verbose);
// Never fails: it says whether the daemon came up within 5 seconds.
Result<void> waitForDaemonReady(const Context& ctx);
std::vector<int> findOrphanDaemons();
void sweepOrphanDaemons(const Context& ctx);
std::string formatUptime(int64_t seconds);
// A client of the running daemon, started first (as `daemon start` does)
// when none answers.
Result<std::unique_ptr<daemonclient::Client>> ensureDaemon(const Context& ctx);
// A tunnel's or mount's status with its coloured mark.
std::string tunnelStatusTag(const Context& ctx, const std::string& status);

}  // namespace tarvale::commands
