// Brings the running tunnels and mounts in line with the desired state: at start and on
// every poll, what was created through the routes and is missing (a failed
// tunnel, a restart) is created again; what belongs to a space the service no
// longer knows is dropped.
#pragma once

#include <functional>
#include <string>

#include "apps/daemon/log/log.h"
#include "apps/daemon/mounts/manager.h"
#include "apps/daemon/state/store.h"
#include "apps/daemon/tunnels/manager.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace tarvale::daemon::state {

struct ReconcileDeps {
  // The service's lookup of a space; gone only when it fails with ErrSpaceNotFound.
  std::function<Result<void>(const std::string& space_id)> get_space;
  tunnels::Manager* tunnels = nullptr;
  mounts::Manager* mounts = nullptr;  // absent: mounts are neither restored nor dropped
  Store* store = nullptr;
  log::Logger* logger = &log::Discard();
};

void reconcile(const Context& root, const ReconcileDeps& d);

}  // namespace tarvale::daemon::state
