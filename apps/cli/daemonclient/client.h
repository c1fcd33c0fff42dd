// The client's view of its background daemon.
#pragma once

#include <string>

#include "libs/base/error.h"

namespace tarvale::daemonclient {

struct Status {
  std::string Version;
};

extern const Error ErrNotRunning;

// The daemon's status over its socket. No daemon ships in this build yet, so
// this always reports that none is running.
Result<Status> GetStatus();

}  // namespace tarvale::daemonclient
