#include "apps/cli/commands/keys.h"

#include <cstdlib>

#include "libs/daemonclient/client.h"

namespace tarvale::commands {

bool SharingOff() {
  const char* v = std::getenv("TARVALE_NO_SHARING");
  return v && *v;
}

std::shared_ptr<tunnel::PendingKey> ConnectionKey(const Context& ctx) {
  if (!SharingOff() && ctx.newDaemonClient) {
    if (auto daemon = ctx.DaemonClient()) {
      if (auto key = daemon->TakeKey()) return std::make_shared<tunnel::PendingKey>(std::move(*key));
    }
  }
  return std::make_shared<tunnel::PendingKey>();
}

}  // namespace tarvale::commands
