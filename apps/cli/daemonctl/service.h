// The daemon as a systemd user service: the login item of `daemon install`.
#pragma once

#include <string>

#include "apps/cli/ui/io.h"
#include "libs/base/error.h"

namespace tarvale::daemonctl {

// ~/.config/systemd/user/tarvale-daemon.service
std::string SystemdServicePath();
bool isDaemonInstalled();
// Whether `systemctl --user` reaches a running user service manager.
bool SystemdUserManagerRuns();
// The unit file's text; a value holding a line break is refused.
Result<std::string> RenderSystemdUnit(const std::string& exe, const std::string& path_env,
                                      const std::string& log_path);
// Writes and enables the unit; start_now also starts it and waits for the socket.
Result<void> installSystemdUnit(const ui::IO& io, const std::string& exe, const std::string& log_path,
                                bool start_now);
Result<void> uninstallSystemdUnit(const ui::IO& io);

}  // namespace tarvale::daemonctl
