// The spaces the daemon tracks: each has a state watcher (every 10 s) and,
// when asked, an automatic forwarder of its listening ports (every 5 s), at
// most kMaxAutoForwards of them. Tracked spaces are not persisted.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "apps/daemon/events/broker.h"
#include "apps/daemon/log/log.h"
#include "apps/daemon/mounts/manager.h"
#include "apps/daemon/notify/notifier.h"
#include "apps/daemon/state/store.h"
#include "apps/daemon/tunnels/manager.h"
#include "libs/base/context.h"
#include "libs/base/workers.h"
#include "libs/net/event_server.h"
#include "libs/sdk/space.h"

namespace tarvale::daemon::registry {

// Whatever listens in a space decides its port list, and each forward holds
// threads and a connection: the lowest ports up to this many are forwarded.
inline constexpr size_t kMaxAutoForwards = 32;

struct SpaceEntry {
  std::string ID, Name, Slug, State;
  bool AutoForward = false;
};

struct RegistryDeps {
  // The service's lookups; a space it does not know fails with ErrSpaceNotFound.
  std::function<Result<sdk::Space>(const std::string& id)> get_space;
  std::function<Result<std::vector<sdk::PortInfo>>(const std::string& id)> get_ports;
  tunnels::Manager* tunnels = nullptr;
  mounts::Manager* mounts = nullptr;
  state::Store* store = nullptr;
  notify::Notifier* notifier = nullptr;
  events::Broker* broker = &events::Nobody();
  log::Logger* logger = &log::Discard();
  std::chrono::milliseconds watch_every = std::chrono::seconds(10);
  std::chrono::milliseconds scan_every = std::chrono::seconds(5);
};

// Held by a shared_ptr: its periodic work holds it weakly, and a run in
// progress when the owner lets go finishes before the registry goes.
class Registry : public std::enable_shared_from_this<Registry> {
 public:
  Registry(net::EventLoop& loop, WorkerPool& workers, RegistryDeps deps);
  ~Registry();  // stops every task; tunnels and desired state stay as they are

  Result<void> Track(const Context& ctx, const std::string& id, bool auto_forward);
  // Stops the space's tasks, deletes its tunnels and forgets its desired state.
  void Untrack(const std::string& id);
  std::vector<SpaceEntry> List() const;
  std::optional<SpaceEntry> Get(const std::string& id) const;
  // Stops every task and forgets the tracked spaces without touching their
  // tunnels or desired state (the daemon's shutdown: a restart restores them).
  void Shutdown();

 private:
  struct Tracked;
  struct Forwarder;
  std::chrono::milliseconds watch(const std::shared_ptr<Tracked>& t);
  std::chrono::milliseconds scan(const std::shared_ptr<Tracked>& t, Forwarder& f);
  void startAutoForwarder(const std::shared_ptr<Tracked>& t);  // with mu_ held for writing
  void untrackLater(const std::string& id);

  net::EventLoop& loop_;
  WorkerPool& workers_;
  RegistryDeps deps_;
  mutable std::shared_mutex mu_;  // guards spaces_ and every Tracked's entry and tasks
  std::map<std::string, std::shared_ptr<Tracked>> spaces_;
};

}  // namespace tarvale::daemon::registry
