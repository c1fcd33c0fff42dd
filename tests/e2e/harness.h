// Runs the real executables: a development server on loopback and the client
// with a fresh HOME.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libs/base/process.h"
#include "tests/support/temp_dir.h"

namespace tarvale::e2e {

class DevServerProcess {
 public:
  explicit DevServerProcess(std::vector<std::string> extra_args = {});
  ~DevServerProcess();
  const std::string& URL() const { return url_; }
  // Ends the server at once (SIGKILL): to its clients, a dropped connection.
  void Kill();

 private:
  pid_t pid_ = -1;
  std::string url_;
  testing::TempDir dir_{"e2e-devserver"};
};

class Home {
 public:
  const std::string& Path() const { return dir_.Path(); }
  void WriteConfig(const std::string& json) const;
  // Signs in through the server's test control and stores the session, as a login would.
  void LoginAs(const DevServerProcess& dev, const std::string& email) const;
  std::string ReadConfig() const;
  // The environment Run gives tarvale, with extra "NAME=value" entries.
  std::vector<std::string> Env(const std::vector<std::string>& extra_env = {}) const;
  // Runs tarvale with HOME set to this home and colours off; standard input
  // is /dev/null unless input is given.
  ProcessResult Run(const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env = {},
                    const std::optional<std::string>& input = std::nullopt) const;

 private:
  testing::TempDir dir_{"e2e-home"};
  const std::string& path_ = dir_.Path();
};

// The real daemon in a home, started at once; ended (SIGTERM) with the object.
class DaemonProcess {
 public:
  explicit DaemonProcess(const Home& home, const std::vector<std::string>& extra_env = {});
  ~DaemonProcess() { Stop(SIGTERM); }
  // Waits until it lends channels of shared connections.
  bool AwaitSharing() const;
  // Ends it with sig; SIGKILL leaves its sockets behind, as a crash would.
  void Stop(int sig);
  std::string Log() const;
  // How often its log says msg.
  int Count(const std::string& msg) const;

 private:
  const Home& home_;
  pid_t pid_ = -1;
};

// How many requests of this method and path the server has seen.
int RequestCount(const DevServerProcess& dev, const std::string& method, const std::string& path);

// Whether a FUSE file system is mounted at path.
bool Mounted(const std::string& path);

}  // namespace tarvale::e2e
