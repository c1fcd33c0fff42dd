#include "apps/daemon/tunnels/manager.h"

#include <sys/random.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "libs/base/strings.h"
#include "libs/tunnel/forward.h"
#include "libs/tunnel/mapping.h"

namespace tarvale::daemon::tunnels {
namespace {

tunnel::DialOptions dialOptions(const Deps& deps) {
  return deps.dial_options ? deps.dial_options() : tunnel::DialOptions{};
}


}  // namespace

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

Manager::Manager(Deps deps)
    : deps_(std::move(deps)), table_("tunnel", *deps_.broker), hub_(std::make_unique<tunnel::ForwardHub>()) {}

Manager::~Manager() {
  table_.ForEach([](Tunnel& t) { t.ctx.Cancel(); });
  // A dial under way may still hand its run to the hub; the hub's runs hand
  // their ends to tasks.
  tasks_.JoinAll();
  hub_.reset();
  tasks_.JoinAll();
}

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
  Context run_ctx = t->ctx;
  TunnelEntry snapshot = table_.Add(std::move(t));
  // Its own thread: the forwarding run blocks for the tunnel's life.
  tasks_.Spawn([this, c = run_ctx, id = snapshot.ID, g = std::move(*gw)] { dialAndRun(c, id, g, 0); });
  deps_.logger->Info("tunnel created", {{"id", snapshot.ID}, {"space", space_id}, {"type", type},
                                        {"mapping", mapping}, {"local_port", std::to_string(snapshot.LocalPort)}});
  return snapshot;
}

namespace {

// Ended by its owner's context (auto-forward switched off, the space
// untracked) rather than by Delete: a stopped tunnel must not stay listed.
template <class Table>
struct EvictWhenCancelled {
  Table& table;
  const Context& ctx;
  const std::string& id;
  bool handed_on = false;  // the tunnel goes on elsewhere
  ~EvictWhenCancelled() {
    if (!handed_on && ctx.Done()) table.Evict(id);
  }
};

}  // namespace

void Manager::dialAndRun(const Context& ctx, std::string id, std::optional<Gateway> first, size_t from) {
  std::optional<TunnelEntry> entry = Get(id);
  if (!entry) return;
  EvictWhenCancelled<decltype(table_)> evict_when_cancelled{table_, ctx, id};
  auto warn = [this, &id](const char* msg, size_t attempt, const Error& err) {
    deps_.logger->Warn(msg, {{"id", id}, {"attempt", std::to_string(attempt)}, {"err", err.Message()}});
  };
  for (size_t attempt = from; attempt < deps_.delays.size(); ++attempt) {
    if (ctx.Done()) return;
    if (deps_.delays[attempt].count() > 0) {
      table_.SetStatus(id, "retrying");
      if (!ctx.Wait(deps_.delays[attempt])) return;
    }
    // The gateway token is short-lived: each attempt asks for a fresh one.
    Result<Gateway> gw = first ? Result<Gateway>(*first) : deps_.connect(entry->SpaceID);
    first.reset();
    if (!gw) {
      warn("tunnel dial failed", attempt, Errorf("connect space: {}", gw.error()));
      continue;
    }
    auto conn = tunnel::DialSSH(gw->ws_url, gw->token, deps_.insecure(), dialOptions(deps_));
    if (!conn) {
      warn("tunnel dial failed", attempt, conn.error());
      continue;
    }
    Result<void> r;
    if (entry->Type == "forward") {
      // A forward's run needs no thread of its own: the hub runs it, and
      // what follows its end goes on in a task then.
      std::shared_ptr<tunnel::SshConnection> shared = std::move(*conn);
      r = startForward(ctx, *entry, shared, attempt);
      if (r) {
        evict_when_cancelled.handed_on = true;
        return;
      }
      shared->Close();
    } else {
      r = runOnce(ctx, *entry, **conn);
      (*conn)->Close();
    }
    if (!retryAfter(ctx, id, attempt, r)) return;
  }
  deps_.logger->Warn("tunnel: all retries exhausted", {{"id", id}});
  table_.SetStatus(id, "failed");
  deps_.on_drop(id);
  table_.Evict(id);
}

// After a run on a connection: whether to dial again.
bool Manager::retryAfter(const Context& ctx, const std::string& id, size_t attempt, const Result<void>& r) {
  if (ctx.Done()) return false;
  if (!r && Is(r.error(), tunnel::ErrRemoteSessionEnded)) {
    deps_.logger->Info("tunnel: remote session ended", {{"id", id}});
    table_.SetStatus(id, "failed");
    table_.Evict(id);
    return false;
  }
  deps_.logger->Warn("tunnel disconnected, retrying", {{"id", id},
                                                       {"attempt", std::to_string(attempt)},
                                                       {"err", (r ? Error("connection ended") : r.error()).Message()}});
  return true;
}

tunnel::RunOptions Manager::runOptions(const TunnelEntry& entry) {
  tunnel::RunOptions opts;
  opts.end_on_disconnect = true;  // a lost connection ends the run, so that it is redialled
  opts.warn = [this, id = entry.ID](const std::string& line) { deps_.logger->Warn("tunnel: " + line, {{"id", id}}); };
  return opts;
}

Result<void> Manager::startForward(const Context& ctx, const TunnelEntry& entry,
                                   std::shared_ptr<tunnel::SshConnection> conn, size_t attempt) {
  // Bound before "active" goes out, so that whoever sees it can connect.
  auto m = tunnel::ParseForwardMapping(entry.Mapping);
  if (!m) return Fail(m.error());
  auto l = tunnel::ListenLocal({static_cast<int>(entry.LocalPort), m->RemotePort});
  if (!l) return Fail(l.error());
  table_.SetStatus(entry.ID, "active");
  hub_->Start(ctx, *conn, {*l}, runOptions(entry), [this, ctx, id = entry.ID, conn, attempt](Result<void> r) {
    // Closing waits for the connection's thread: not on the hub's.
    tasks_.Spawn([this, ctx, id, conn, attempt, r = std::move(r)] {
      conn->Close();
      EvictWhenCancelled<decltype(table_)> evict_when_cancelled{table_, ctx, id};
      if (retryAfter(ctx, id, attempt, r)) dialAndRun(ctx, id, std::nullopt, attempt + 1);
    });
  });
  return {};
}

// One connection's expose run; "active" once whoever sees it can use it.
Result<void> Manager::runOnce(const Context& ctx, const TunnelEntry& entry, tunnel::SshConnection& conn) {
  auto m = tunnel::ParseExposeMapping(entry.Mapping);
  if (!m) return Fail(m.error());
  table_.SetStatus(entry.ID, "active");
  return tunnel::RunExpose(ctx, conn, {*m}, runOptions(entry));
}

Result<void> Manager::Delete(const std::string& id) {
  auto t = table_.Take(id);
  if (!t) return Fail(Error(fmt::format("tunnel {} not found", id)));
  t->ctx.Cancel();
  table_.AnnounceRemoved(id);
  deps_.logger->Info("tunnel deleted", {{"id", id}});
  return {};
}

std::vector<TunnelEntry> Manager::List() const { return table_.List(); }

std::optional<TunnelEntry> Manager::Get(const std::string& id) const { return table_.Get(id); }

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
