// The client's view of its background daemon, over ~/.tarvale/daemon.sock.
#pragma once

#include <string>

#include "libs/base/error.h"
#include "libs/sdk/daemon.h"

namespace tarvale::daemonclient {

using Status = sdk::daemon::Status;

extern const Error ErrNotRunning;

class Client {
 public:
  virtual ~Client() = default;
  // No daemon ships in this build yet, so this reports that none is running.
  virtual Result<Status> GetStatus();
};

}  // namespace tarvale::daemonclient
