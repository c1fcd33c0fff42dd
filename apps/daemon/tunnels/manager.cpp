/*
 * Creates tunnels, runs each on its own thread and redials it when the connection drops. Create
 * checks the mapping, connects once, lists the tunnel and starts dialAndRun, which moves the
 * status through connecting, active, retrying and failed. The map tunnels_ decides whether a
 * tunnel exists: Delete and evictFailed take entries out, and status changes for an unlisted id
 * are ignored. Events are published after mu_ is released, from copies of the entry. A tunnel ends
 * through its context, which Delete, the owner's context or the destructor cancels.
 */
#include "apps/daemon/tunnels/manager.h"

#include <sys/random.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/base/strings.h"
#include "libs/tunnel/forward.h"
#include "libs/tunnel/mapping.h"

namespace tarvale::daemon::tunnels {

struct Manager::Tunnel {
  TunnelEntry entry;
  Context ctx = Context::Background();  // its own child, cancelled by Delete
};

// Turns 8 random bytes into 16 hex digits; the padding keeps the length fixed, so byte 10 becomes
// "0a". getrandom may return fewer bytes than asked or fail when interrupted, so the loop adds
// only positive counts and asks for the rest.
std::string NewID() {
  unsigned char b[8];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string EntryJSON(const TunnelEntry& e) {
  nlohmann::ordered_json j = {{"id", e.ID},           {"space_id", e.SpaceID}, {"type", e.Type},
                              {"mapping", e.Mapping}, {"status", e.Status},    {"local_port", e.LocalPort}};
  return j.dump();
}

// For a forward the result may differ from the port asked for, if that one is taken. For an expose
// it is the number after the last colon of the local address: localhost:8080 gives 8080, while
// localhost:http gives 0 and so an error. The limit of five digits keeps stoi from overflowing.
Result<int> resolveLocalPort(const std::string& type, const std::string& mapping) {
  int port = 0;
  if (type == "forward") {
    auto m = tunnel::ParseForwardMapping(mapping);
    if (!m) return Fail(Errorf("parse mapping: {}", m.error()));
    port = tunnel::FindFreeLocalPort(m->LocalPort);
  } else {
    auto m = tunnel::ParseExposeMapping(mapping);
    if (!m) return Fail(Errorf("parse mapping: {}", m.error()));
    auto colon = m->LocalAddr.rfind(':');
    std::string digits = colon == std::string::npos ? "" : m->LocalAddr.substr(colon + 1);
    port = !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos
               ? std::stoi(digits)
               : 0;
  }
  if (port == 0) return Fail(Error(fmt::format("no free local port available for mapping {}", Quote(mapping))));
  return port;
}

Manager::Manager(Deps deps) : deps_(std::move(deps)) {}

// The threads use this object and take mu_ on their way out, so they are joined before it goes,
// and outside the lock, where joining would otherwise deadlock.
Manager::~Manager() {
  {
    std::unique_lock lock(mu_);
    for (auto& [id, t] : tunnels_) t->ctx.Cancel();
  }
  tasks_.JoinAll();
}

void Manager::publish(const char* type, const TunnelEntry& e) {
  if (deps_.broker) deps_.broker->Publish(type, EntryJSON(e));
}

// Returns while the tunnel is still "connecting". Only a bad type or mapping, a missing port or a
// failed first connect reaches the caller as an error; later failures show up as status events and
// removal.
Result<TunnelEntry> Manager::Create(const Context& ctx, const std::string& space_id, const std::string& type,
                                    const std::string& mapping) {
  if (type != "forward" && type != "expose") {
    return Fail(Error(fmt::format("unknown tunnel type {}", Quote(type))));
  }
  auto port = resolveLocalPort(type, mapping);
  if (!port) return Fail(port.error());
  auto gw = deps_.connect(space_id);
  if (!gw) return Fail(Errorf("connect space: {}", gw.error()));

  auto t = std::make_shared<Tunnel>();
  t->entry = TunnelEntry{NewID(), space_id, type, mapping, "connecting", *port};
  t->ctx = ctx.WithCancel();
  // Copied before the thread starts, because from then on setStatus may change the entry.
  TunnelEntry snapshot = t->entry;
  {
    std::unique_lock lock(mu_);
    // Must come before the thread starts: dialAndRun gives up at once if it cannot find its id.
    tunnels_[snapshot.ID] = t;
  }
  // Its own thread: the forwarding run blocks for the tunnel's life.
  tasks_.Spawn([this, c = t->ctx, id = snapshot.ID, g = std::move(*gw)] { dialAndRun(c, id, g); });
  publish("tunnel.added", snapshot);
  if (deps_.logger) {
    deps_.logger->Info("tunnel created", {{"id", snapshot.ID}, {"space", space_id}, {"type", type},
                                          {"mapping", mapping}, {"local_port", std::to_string(snapshot.LocalPort)}});
  }
  return snapshot;
}

// Makes one attempt for each element of deps_.delays, waiting that long before it. With delays of
// 0, 1 and 5 seconds that is three attempts, the first at once with the gateway Create obtained.
// An attempt that connected and was lost later is used up too; the count does not start again.
void Manager::dialAndRun(const Context& ctx, std::string id, Gateway first) {
  std::optional<TunnelEntry> entry = Get(id);
  if (!entry) return;
  // Ended by its owner's context (auto-forward switched off, the space
  // untracked) rather than by Delete: a stopped tunnel must not stay listed.
  struct EvictWhenCancelled {
    Manager* m;
    const Context& ctx;
    const std::string& id;
    // After Delete the entry is already gone, so evictFailed finds nothing and no second
    // tunnel.removed goes out.
    ~EvictWhenCancelled() {
      if (ctx.Done()) m->evictFailed(id);
    }
  } evict_when_cancelled{this, ctx, id};
  auto warn = [this, &id](const char* msg, size_t attempt, const Error& err) {
    if (deps_.logger) {
      deps_.logger->Warn(msg, {{"id", id}, {"attempt", std::to_string(attempt)}, {"err", err.Message()}});
    }
  };
  for (size_t attempt = 0; attempt < deps_.delays.size(); ++attempt) {
    if (ctx.Done()) return;
    if (deps_.delays[attempt].count() > 0) {
      setStatus(id, "retrying");
      if (!ctx.Wait(deps_.delays[attempt])) return;
    }
    // The gateway token is short-lived: each attempt asks for a fresh one.
    Result<Gateway> gw = attempt == 0 ? Result<Gateway>(first) : deps_.connect(entry->SpaceID);
    if (!gw) {
      warn("tunnel dial failed", attempt, Errorf("connect space: {}", gw.error()));
      continue;
    }
    auto conn = tunnel::DialSSH(gw->ws_url, gw->token, deps_.insecure());
    if (!conn) {
      warn("tunnel dial failed", attempt, conn.error());
      continue;
    }
    tunnel::RunOptions opts;
    opts.end_on_disconnect = true;  // a lost connection ends the run, so that it is redialled
    opts.warn = [this, id](const std::string& line) {
      if (deps_.logger) deps_.logger->Warn("tunnel: " + line, {{"id", id}});
    };
    Result<void> r;
    if (entry->Type == "forward") {
      // Bound before "active" goes out, so that whoever sees it can connect.
      auto m = tunnel::ParseForwardMapping(entry->Mapping);
      // Listens on the port settled in Create, not the one in the mapping, since the two can
      // differ and the entry has already announced the former.
      Result<tunnel::LocalListener> l = m ? tunnel::ListenLocal({entry->LocalPort, m->RemotePort})
                                          : Result<tunnel::LocalListener>(Fail(m.error()));
      if (l) {
        setStatus(id, "active");
        r = tunnel::RunForwardListeners(ctx, **conn, {*l}, opts);
      } else {
        r = Fail(l.error());
      }
    } else {
      auto m = tunnel::ParseExposeMapping(entry->Mapping);
      if (m) setStatus(id, "active");
      r = m ? tunnel::RunExpose(ctx, **conn, {*m}, opts) : Result<void>(Fail(m.error()));
    }
    (*conn)->Close();
    // Checked before the result is read, so that a deliberate stop is not logged as a lost
    // connection.
    if (ctx.Done()) return;
    // An ended remote session is final: it is neither redialled nor reported through on_drop,
    // unlike running out of attempts.
    if (!r && Is(r.error(), tunnel::ErrRemoteSessionEnded)) {
      if (deps_.logger) deps_.logger->Info("tunnel: remote session ended", {{"id", id}});
      setStatus(id, "failed");
      evictFailed(id);
      return;
    }
    warn("tunnel disconnected, retrying", attempt, r ? Error("connection ended") : r.error());
  }
  if (deps_.logger) deps_.logger->Warn("tunnel: all retries exhausted", {{"id", id}});
  // The order matters: setStatus needs the entry still listed, and on_drop runs while Get can
  // still find the id. Eviction comes last, so "failed" is published before the removal.
  setStatus(id, "failed");
  deps_.on_drop(id);
  evictFailed(id);
}

void Manager::setStatus(const std::string& id, const std::string& status) {
  TunnelEntry snapshot;
  {
    std::unique_lock lock(mu_);
    auto it = tunnels_.find(id);
    if (it == tunnels_.end()) return;
    it->second->entry.Status = status;
    snapshot = it->second->entry;
  }
  publish("tunnel.status", snapshot);
}

// The erase decides who publishes: if Delete was faster, nothing is removed here and no event is
// sent.
void Manager::evictFailed(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    if (tunnels_.erase(id) == 0) return;
  }
  if (deps_.broker) deps_.broker->Publish("tunnel.removed", nlohmann::json{{"id", id}}.dump());
}

// Unlists the tunnel first, then cancels it through the pointer kept in t. It does not wait for
// the thread, which may still be closing its connection when this returns.
Result<void> Manager::Delete(const std::string& id) {
  std::shared_ptr<Tunnel> t;
  {
    std::unique_lock lock(mu_);
    auto it = tunnels_.find(id);
    if (it == tunnels_.end()) return Fail(Error(fmt::format("tunnel {} not found", id)));
    t = it->second;
    tunnels_.erase(it);
  }
  t->ctx.Cancel();
  if (deps_.broker) deps_.broker->Publish("tunnel.removed", nlohmann::json{{"id", id}}.dump());
  if (deps_.logger) deps_.logger->Info("tunnel deleted", {{"id", id}});
  return {};
}

std::vector<TunnelEntry> Manager::List() const {
  std::shared_lock lock(mu_);
  std::vector<TunnelEntry> out;
  for (const auto& [id, t] : tunnels_) out.push_back(t->entry);
  return out;
}

// An empty result also tells the auto-forwarder that a tunnel was evicted and must be created
// again.
std::optional<TunnelEntry> Manager::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return std::nullopt;
  return it->second->entry;
}

std::vector<TunnelEntry> Manager::ListForSpace(const std::string& space_id) const {
  std::vector<TunnelEntry> out;
  // List returns a temporary copy, so moving its elements out leaves the map untouched.
  for (auto& e : List()) {
    if (e.SpaceID == space_id) out.push_back(std::move(e));
  }
  return out;
}

// Walks a copy because Delete locks mu_ and erases. A tunnel that vanished in the meantime makes
// Delete fail, which is ignored as the goal is already met.
void Manager::CancelForSpace(const std::string& space_id) {
  for (const auto& e : ListForSpace(space_id)) (void)Delete(e.ID);
}

}  // namespace tarvale::daemon::tunnels
