// The SSH-config writer: keeps ~/.tarvale/ssh_config in line with the
// service's reachable spaces, and installs or removes what points ssh at it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "apps/daemon/log/log.h"
#include "libs/base/error.h"
#include "libs/sdk/daemon.h"
#include "libs/sdk/space.h"
#include "libs/sshconfig/files.h"

namespace tarvale::daemon::sshconfig {

using tarvale::sshconfig::Paths;

class Manager {
 public:
  using ListSpaces = std::function<Result<std::vector<sdk::Space>>()>;
  // logger: null for log::Discard.
  Manager(ListSpaces list, Paths paths, std::string tarvale_bin, std::string version, std::function<bool()> enabled,
          log::Logger* logger);

  // Does nothing while the switch is off. Serialised.
  Result<sdk::daemon::RefreshReply> Rewrite(const std::string& reason);
  Result<void> Install();
  Result<void> Uninstall();
  sdk::daemon::SSHConfigStatus Status();

 private:
  ListSpaces list_;
  const Paths paths_;
  const std::string tarvale_bin_, version_;
  std::function<bool()> enabled_;
  log::Logger* logger_;
  std::mutex rewrite_mu_;  // one rewrite at a time
};

}  // namespace tarvale::daemon::sshconfig
