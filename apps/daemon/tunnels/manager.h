// The daemon's tunnels: forwards and exposes of a space's ports that live
// without a client, each redialled when its connection drops.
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
#include "apps/daemon/events/table.h"
#include "apps/daemon/log/log.h"
#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/task_set.h"
#include "libs/sdk/daemon.h"

namespace tarvale::tunnel {
class ForwardHub;
class SshConnection;
struct DialOptions;
struct RunOptions;
}  // namespace tarvale::tunnel

namespace tarvale::daemon::tunnels {

// The creation reply's and the events' record: every key but the slug.
using TunnelEntry = sdk::daemon::TunnelRecord;

struct Gateway {
  std::string ws_url;
  std::string token;
};

struct Deps {
  // A fresh gateway address and token for the space (the service's connect).
  std::function<Result<Gateway>(const std::string& space_id)> connect;
  std::function<bool()> insecure = [] { return false; };
  // How a connection dials: the daemon's threads and a key made ahead;
  // unset, a thread of its own and a key made as it dials.
  std::function<tunnel::DialOptions()> dial_options;
  // The tunnel failed for good (a desktop notification).
  std::function<void(const std::string& id)> on_drop = [](const std::string&) {};
  events::Broker* broker = &events::Nobody();
  log::Logger* logger = &log::Discard();
  // Waits before the four attempts of a tunnel's connection.
  std::vector<std::chrono::milliseconds> delays = {std::chrono::seconds(0), std::chrono::seconds(5),
                                                   std::chrono::seconds(15), std::chrono::seconds(30)};
};

class Manager {
 public:
  explicit Manager(Deps deps);
  ~Manager();  // stops every tunnel and waits for its task
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Result<TunnelEntry> Create(const Context& ctx, const std::string& space_id, const std::string& type,
                             const std::string& mapping);
  // "tunnel %s not found" when it is not in the table.
  Result<void> Delete(const std::string& id);
  std::vector<TunnelEntry> List() const;
  std::optional<TunnelEntry> Get(const std::string& id) const;
  std::vector<TunnelEntry> ListForSpace(const std::string& space_id) const;
  void CancelForSpace(const std::string& space_id);

 private:
  struct Tunnel;
  // Dials from the given attempt on (first: the gateway of the first one).
  void dialAndRun(const Context& ctx, std::string id, std::optional<Gateway> first, size_t from);
  bool retryAfter(const Context& ctx, const std::string& id, size_t attempt, const Result<void>& r);
  tunnel::RunOptions runOptions(const TunnelEntry& entry);
  Result<void> startForward(const Context& ctx, const TunnelEntry& entry,
                            std::shared_ptr<tunnel::SshConnection> conn, size_t attempt);
  Result<void> runOnce(const Context& ctx, const TunnelEntry& entry, tunnel::SshConnection& conn);

  Deps deps_;
  events::Table<TunnelEntry, Tunnel> table_;
  // Every forward's run, on one thread.
  std::unique_ptr<tunnel::ForwardHub> hub_;
  TaskSet tasks_;  // last: joined first
};

// 16 lower-case hex digits from 8 random bytes.
std::string NewID();

// The local port a mapping uses: for a forward the requested port or the next
// free one, for an expose the port of its local address.
Result<int> resolveLocalPort(const std::string& type, const std::string& mapping);

}  // namespace tarvale::daemon::tunnels
