// ~/.tarvale: every file the client and the daemon keep there, and the
// environment variables that put them elsewhere. The one place that names them.
#pragma once

#include <string>

#include "libs/base/error.h"

namespace tarvale::config {

// The daemon's socket, in place of ~/.tarvale/daemon.sock (client and daemon).
inline constexpr const char* kDaemonSocketEnv = "TARVALE_DAEMON_SOCK";
// The service's address, in place of the configuration's api_url (daemon).
inline constexpr const char* kAPIURLEnv = "TARVALE_API_URL";

// The executable and process name of the daemon.
inline constexpr const char* kDaemonName = "tarvale-daemon";

// The files of one state directory. LayoutOf only joins names; UserLayout
// also applies the environment.
struct Layout {
  std::string Dir;                  // ~/.tarvale
  std::string ConfigFile;           // config.json (its lock: config.json.lock)
  std::string DaemonSocket;         // daemon.sock, or $TARVALE_DAEMON_SOCK
  std::string DaemonPIDFile;        // daemon.pid
  std::string DaemonLogFile;        // daemon.log
  std::string DaemonPortFile;       // daemon.port: the web port in use
  std::string DaemonStateFile;      // daemon-state.json: tracked spaces, tunnels, mounts
  std::string NotificationsFile;    // daemon-notifications.json
  std::string MountsDir;            // mounts: the daemon's automatic mount points
  std::string DaemonExecutable;     // tarvale-daemon, when nothing beside the client can hold it
  std::string CLIStateFile;         // cli-state.json: the last client version seen
  std::string TunnelNamesFile;      // tunnel-names.json: names of background tunnels
  std::string SeenBannersFile;      // seen-banners: one-time notices already shown
  std::string ManagedSSHConfig;     // ssh_config
  std::string SSHKeyDir;            // ssh
  std::string SSHKeyFile;           // ssh/id_tarvale (and .pub)
};

Layout LayoutOf(const std::string& dir);
// l with $TARVALE_DAEMON_SOCK, when set, as its socket.
Layout WithEnvironment(Layout l);

// ~/.tarvale, from $HOME.
Result<std::string> StateDir();
// Creates ~/.tarvale (0700) when missing, inside a home directory that must
// exist: a HOME that names no directory is never created.
Result<std::string> EnsureStateDir();
// The layout of StateDir with the environment's overrides.
Result<Layout> UserLayout();
// The same where a missing home is not an error: the paths then lead nowhere
// (a socket that does not answer reads as "not running").
Layout UserLayoutOrEmpty();

}  // namespace tarvale::config
