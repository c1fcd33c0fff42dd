#include "apps/daemon/registry/registry.h"

#include <chrono>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apps/daemon/apiclient/client.h"
#include "apps/daemon/events/wire.h"
#include "libs/net/pool_task.h"
#include "libs/tunnel/mapping.h"

namespace tarvale::daemon::registry {

// The tasks' callbacks hold this by shared_ptr while it owns the tasks, a cycle that lasts until
// watcher and forwarder are reset; erasing it from spaces_ alone would not free it.
struct Registry::Tracked {
  SpaceEntry entry;
  Context ctx = Context::Background();     // the space's tasks and its auto-forwarded tunnels
  Context fwd_ctx = Context::Background();  // the auto-forwarder's, cancelled when switched off
  std::unique_ptr<net::PoolTask> watcher;
  std::unique_ptr<net::PoolTask> forwarder;  // set while auto-forward runs
  std::string previous;                      // the watcher's last state (its task only)
};

namespace {

// The warnings of one auto-forwarder. The port list is the space's to
// choose, so what it causes is logged once per cause (a port that is no
// port) or at most once a minute (a failure that repeats), and never more
// than kBurst lines a minute in all; the next line that gets through says
// how many were left out.
class Warnings {
 public:
  static constexpr auto kEvery = std::chrono::minutes(1);
  static constexpr int kBurst = 20;
  static constexpr size_t kMaxKeys = 4096;

  // A key muted by its own history returns early and is not counted; a line refused by the burst
  // limit or for lack of room is. A refused key is not recorded, so even a once-only warning gets
  // another chance later. After 20 lines in a minute, three more new keys bring suppressed_ to 3,
  // and the next line that passes carries suppressed=3 and resets it.
  void Warn(log::Logger& logger, const std::string& key, bool once, std::string_view msg,
            std::vector<log::Attr> attrs) {
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= kEvery) {
      window_start_ = now;
      lines_ = 0;
    }
    auto seen = last_.find(key);
    if (seen != last_.end() && (seen->second.once || now - seen->second.at < kEvery)) return;
    if (lines_ >= kBurst || (seen == last_.end() && !roomFor(now))) {
      ++suppressed_;
      return;
    }
    last_[key] = {now, once};
    ++lines_;
    if (suppressed_ > 0) attrs.emplace_back("suppressed", std::to_string(std::exchange(suppressed_, 0)));
    logger.Log(log::Level::kWarn, msg, attrs);
  }

 private:
  struct Seen {
    std::chrono::steady_clock::time_point at;
    bool once = false;
  };
  // Makes room by forgetting repeatable keys at least a minute old, which could be logged again
  // anyway. Once-only keys stay, since forgetting one would let it be logged twice; if they fill
  // the map, new keys are refused.
  bool roomFor(std::chrono::steady_clock::time_point now) {
    if (last_.size() < kMaxKeys) return true;
    std::erase_if(last_, [&](const auto& kv) { return !kv.second.once && now - kv.second.at >= kEvery; });
    return last_.size() < kMaxKeys;
  }

  std::map<std::string, Seen> last_;
  std::chrono::steady_clock::time_point window_start_{};
  int lines_ = 0;
  size_t suppressed_ = 0;
};

}  // namespace

// One run of a space's auto-forwarder (its task only).
struct Registry::Forwarder {
  std::map<int, std::string> forwarded;  // space port → tunnel ID
  Warnings warnings;
  bool capped = false;  // the cap was reported
};

Registry::Registry(net::EventLoop& loop, WorkerPool& workers, RegistryDeps deps)
    : loop_(loop), workers_(workers), deps_(std::move(deps)) {}

Registry::~Registry() { Shutdown(); }

// Cancelling a space's context also ends its auto-forwarded tunnels, whose contexts descend from
// it; the store is not touched. A second call, such as the destructor's after an explicit one,
// finds the map empty.
void Registry::Shutdown() {
  std::unique_lock lock(mu_);
  for (auto& [id, t] : spaces_) {
    t->ctx.Cancel();
    t->watcher.reset();  // each holds its space
    t->forwarder.reset();
  }
  spaces_.clear();
}

// Each start gets a fresh context and Forwarder, so switching off and on again begins with no
// remembered ports or warnings.
void Registry::startAutoForwarder(const std::shared_ptr<Tracked>& t) {
  t->fwd_ctx = t->ctx.WithCancel();
  auto run = std::make_shared<Forwarder>();
  t->forwarder = std::make_unique<net::PoolTask>(loop_, workers_, [weak = weak_from_this(), t, run] {
    auto self = weak.lock();
    return self ? self->scan(t, *run) : std::chrono::milliseconds(0);
  });
  t->forwarder->Start(deps_.scan_every);
}

Result<void> Registry::Track(const Context& ctx, const std::string& id, bool auto_forward) {
  {
    std::unique_lock lock(mu_);
    if (auto it = spaces_.find(id); it != spaces_.end()) {
      auto& t = it->second;
      t->entry.AutoForward = auto_forward;
      if (auto_forward && !t->forwarder) {
        startAutoForwarder(t);
      } else if (!auto_forward && t->forwarder) {
        t->forwarder.reset();
        t->fwd_ctx.Cancel();
      }
      return {};
    }
  }
  // Fetched without the lock: a slow service must not hold up /status.
  auto space = deps_.get_space(id);
  if (!space) return Fail(space.error());
  auto t = std::make_shared<Tracked>();
  t->entry = SpaceEntry{space->ID.empty() ? id : space->ID, space->Name, space->Slug, space->State, auto_forward};
  t->previous = space->State;
  {
    std::unique_lock lock(mu_);
    if (spaces_.contains(id)) return {};  // tracked meanwhile by another request
    t->ctx = ctx.WithCancel();
    t->watcher = std::make_unique<net::PoolTask>(loop_, workers_, [weak = weak_from_this(), t] {
      auto self = weak.lock();
      return self ? self->watch(t) : std::chrono::milliseconds(0);
    });
    t->watcher->Start(deps_.watch_every);
    if (auto_forward) startAutoForwarder(t);
    spaces_[id] = t;
  }
  deps_.broker->Publish("session.tracked", events::Text(sdk::daemon::SessionTrackedEvent{id, t->entry.Name}));
  deps_.logger->Info("tracking space", {{"id", id}, {"name", t->entry.Name}});
  return {};
}

void Registry::Untrack(const std::string& id) {
  std::shared_ptr<Tracked> t;
  {
    std::unique_lock lock(mu_);
    auto it = spaces_.find(id);
    if (it == spaces_.end()) return;
    t = it->second;
    spaces_.erase(it);
    t->watcher.reset();
    t->forwarder.reset();
  }
  t->ctx.Cancel();
  deps_.tunnels->CancelForSpace(id);
  if (deps_.mounts) deps_.mounts->CancelForSpace(id);
  (void)deps_.store->RemoveSpace(id);
  deps_.broker->Publish("session.untracked", events::Text(sdk::daemon::RemovedEvent{id}));
  deps_.logger->Info("untracked space", {{"id", id}});
}

void Registry::untrackLater(const std::string& id) {
  // Not from the watcher itself: it would wait on its own cancellation.
  workers_.Submit([weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->Untrack(id);
  });
}

std::vector<SpaceEntry> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<SpaceEntry> out;
  for (const auto& [id, t] : spaces_) out.push_back(t->entry);
  return out;
}

std::optional<SpaceEntry> Registry::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = spaces_.find(id);
  if (it == spaces_.end()) return std::nullopt;
  return it->second->entry;
}

std::chrono::milliseconds Registry::watch(const std::shared_ptr<Tracked>& t) {
  const std::string id = t->entry.ID;
  if (t->ctx.Done()) return deps_.watch_every;
  auto space = deps_.get_space(id);
  if (!space) {
    if (Is(space.error(), apiclient::ErrSpaceNotFound)) {
      deps_.logger->Info("space gone from API, untracking", {{"id", id}});
      untrackLater(id);
      return deps_.watch_every;
    }
    deps_.logger->Warn("state watcher: get space failed", {{"id", id}, {"err", space.error().Message()}});
    return deps_.watch_every;
  }
  std::string name;
  {
    std::unique_lock lock(mu_);
    t->entry.State = space->State;
    name = t->entry.Name;
  }
  deps_.broker->Publish("session.state", events::Text(sdk::daemon::SessionStateEvent{id, space->State}));
  if (space->State != t->previous) deps_.notifier->OnSpaceStateChange(name, t->previous, space->State);
  if (space->State == "error" || space->State == "deleted" || space->State == "stopped") {
    deps_.logger->Info("space reached terminal state, untracking", {{"id", id}, {"state", space->State}});
    untrackLater(id);
    return deps_.watch_every;
  }
  t->previous = space->State;
  return deps_.watch_every;
}

// Works in two passes over the space's ports: unwanted forwards are dropped, then missing ones
// created. f.forwarded carries the result from one scan to the next.
std::chrono::milliseconds Registry::scan(const std::shared_ptr<Tracked>& t, Forwarder& f) {
  const std::string id = t->entry.ID;
  Context fwd_ctx = Context::Background();
  {
    std::shared_lock lock(mu_);
    fwd_ctx = t->fwd_ctx;
  }
  if (fwd_ctx.Done()) return deps_.scan_every;
  auto& forwarded = f.forwarded;
  auto ports = deps_.get_ports(id);
  if (!ports) {
    f.warnings.Warn(*deps_.logger, "get ports", false, "auto-forwarder: get ports failed",
                    {{"id", id}, {"err", ports.error().Message()}});
    return deps_.scan_every;
  }
  // Sorted and free of duplicates, so the creation loop takes the lowest ports first.
  std::set<int> live, exposed;
  for (const auto& p : *ports) {
    if (p.Port >= 1 && p.Port <= 65535) {
      live.insert(static_cast<int>(p.Port));
    } else {
      f.warnings.Warn(*deps_.logger, "invalid " + std::to_string(p.Port), true, "auto-forwarder: invalid port",
                      {{"id", id}, {"port", std::to_string(p.Port)}});
    }
  }
  for (const auto& tun : deps_.tunnels->ListForSpace(id)) {
    // A port exposed into the space is served from outside it; forwarding it would lead back
    // there.
    if (tun.Type != "expose") continue;
    if (auto m = tunnel::ParseExposeMapping(tun.Mapping)) exposed.insert(m->RemotePort);
  }
  // Runs before the creation loop so that freed places count at once: with 32 forwards and one
  // port gone, a new port fits in this same scan.
  for (auto it = forwarded.begin(); it != forwarded.end();) {
    if (!live.contains(it->first) || exposed.contains(it->first)) {
      (void)deps_.tunnels->Delete(it->second);
      it = forwarded.erase(it);
    } else {
      ++it;
    }
  }
  for (int port : live) {
    if (exposed.contains(port)) continue;
    if (auto known = forwarded.find(port); known != forwarded.end()) {
      if (deps_.tunnels->Get(known->second)) continue;
      forwarded.erase(known);  // it failed and was evicted
    }
    if (forwarded.size() >= kMaxAutoForwards) {
      // Once, and never crowded out by the port list's other warnings.
      if (!std::exchange(f.capped, true)) {
        deps_.logger->Warn("auto-forwarder: port cap reached, the rest are not forwarded",
                           {{"id", id}, {"cap", std::to_string(kMaxAutoForwards)}, {"listed", std::to_string(live.size())}});
      }
      break;
    }
    int local = tunnel::FindFreeLocalPort(port);
    auto created = deps_.tunnels->Create(fwd_ctx, id, "forward", fmt::format("{}:{}", local, port));
    if (!created) {
      // Keyed by port, so one failing port does not mute another. The port stays out of forwarded
      // and is tried again at the next scan.
      f.warnings.Warn(*deps_.logger, "create " + std::to_string(port), false, "auto-forwarder: create tunnel failed",
                      {{"id", id}, {"port", std::to_string(port)}, {"err", created.error().Message()}});
      continue;
    }
    forwarded[port] = created->ID;
  }
  return deps_.scan_every;
}

}  // namespace tarvale::daemon::registry
