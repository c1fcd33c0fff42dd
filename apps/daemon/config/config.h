// The daemon's settings: the shared configuration file plus where the daemon
// keeps its socket, PID file, log and desired state (all named by
// libs/config/layout.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/config/config.h"

namespace tarvale::daemon::config {

inline constexpr int kDefaultWebPort = 6820;
inline constexpr std::chrono::milliseconds kDefaultShareIdle = std::chrono::minutes(10);

struct Config {
  tarvale::config::Config file;  // the keys of config.json
  tarvale::config::Layout files;  // ~/.tarvale, $TARVALE_DAEMON_SOCK applied
  std::string SocketPath;        // files.DaemonSocket
  std::string PIDFile;           // files.DaemonPIDFile
  std::string LogFile;           // files.DaemonLogFile
  std::string StatePath;         // files.DaemonStateFile
  int WebPort = kDefaultWebPort;
  // An unused shared connection is closed after this long; zero: none are kept.
  std::chrono::milliseconds ShareIdle = kDefaultShareIdle;

  bool SSHConfigEnabled() const { return file.SSHConfig && file.SSHConfig->Enabled; }
};

// Reads ~/.tarvale/config.json. Without the file the defaults are the whole
// result; otherwise empty URLs get their defaults, TARVALE_API_URL and
// TARVALE_DAEMON_SOCK apply, and api_url must be a bare http(s) origin.
Result<Config> Load();

Result<void> validateAPIURL(std::string_view text);

}  // namespace tarvale::daemon::config
