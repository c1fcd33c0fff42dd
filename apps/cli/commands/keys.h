// The key for one connection to a space: a ready one from the daemon's pool
// when the daemon runs and has one (no wait for a prime search), else one
// made here as the connection goes up.
#pragma once

#include <memory>

#include "apps/cli/commands/context.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::commands {

// TARVALE_NO_SHARING (any value but empty) keeps the daemon out of it.
bool SharingOff();
std::shared_ptr<tunnel::PendingKey> ConnectionKey(const Context& ctx);

}  // namespace tarvale::commands
