// The space gateway: a WebSocket authorised by a gateway token, carrying SSH
// to the space's own server.
#include <sys/socket.h>

#include "tools/devserver/delay_line.h"
#include "tools/devserver/sandbox.h"
#include "tools/devserver/service.h"
#include "tools/devserver/ssh_server.h"

namespace tarvale::devserver {
namespace {

// Checks the token, space and scenario under the lock and copies out what the session needs. The
// lock is released before the upgrade, because the SSH session may last long and other handlers
// need the state meanwhile.
void Gateway(Service& svc, net::HttpRequest& req, net::ResponseWriter& w) {
  SpaceSandbox box;
  int64_t delay_ms = 0;
  {
    std::lock_guard lock(svc.mu);
    const std::string& id = req.params.at("id");
    auto& grants = svc.state.gateway_grants;
    auto grant = grants.find(req.Query("token"));
    if (grant == grants.end() || grant->second.space_id != id ||
        grant->second.expires_at < Time::Now()) {
      return net::WriteError(w, 401, "invalid or expired gateway token");
    }
    SpaceRec* s = svc.state.FindSpace(id);
    if (!s) return net::WriteError(w, 404, "session not found");
    // Applies even to a valid token, until the steady clock reaches the set moment.
    if (std::chrono::steady_clock::now() < svc.state.scenario.refuse_gateway_until) {
      return net::WriteError(w, 503, "gateway unavailable");
    }
    if (!RequireUp(*s, w)) return;
    auto prepared = PrepareSpaceDir(svc.data_dir, id, svc.options.sandbox);
    if (!prepared) return net::WriteError(w, 500, prepared.error().Message());
    box = *prepared;
    s->info.LastActivityAt = Time::Now();
    delay_ms = svc.state.scenario.gateway_delay_ms;
  }
  auto pipe = w.UpgradeWebSocket();
  if (!pipe) return net::WriteError(w, 400, pipe.error().Message());
  const std::string space_id = req.params.at("id");
  std::multimap<std::string, int>::iterator registered;
  {
    // Registering the socket lets DropGatewayConnections reach this session from another thread.
    std::lock_guard lock(svc.mu);
    registered = svc.gateway_fds.emplace(space_id, (*pipe)->fd());
  }
  // Removes the entry on every way out. It erases by iterator, since a space can have several
  // connections under one key, and being declared after pipe it runs before pipe is destroyed.
  struct Unregister {
    Service& svc;
    std::multimap<std::string, int>::iterator it;
    ~Unregister() {
      std::lock_guard lock(svc.mu);
      svc.gateway_fds.erase(it);
    }
  } unregister{svc, registered};
  if (delay_ms <= 0) return ServeSpaceSsh((*pipe)->fd(), box);
  // Destroyed before the pipe, whose fd it relays.
  auto line = DelayLine::Start((*pipe)->fd(), std::chrono::milliseconds(delay_ms));
  if (line) ServeSpaceSsh((*line)->inner(), box);
}

}  // namespace

// Shuts the sockets down without closing them, as their sessions still own them. Holding the lock
// keeps entries from being erased during the loop.
void DropGatewayConnections(Service& svc, const std::string& space_id) {
  std::lock_guard lock(svc.mu);
  auto [from, to] = svc.gateway_fds.equal_range(space_id);
  // The serving threads see the end of their stream and let go of the fd.
  for (auto it = from; it != to; ++it) ::shutdown(it->second, SHUT_RDWR);
}

void RegisterGateway(net::Router& r, Service& svc) {
  r.Handle("GET", "/gateway/{id}", [&svc](auto& req, auto& w) { Gateway(svc, req, w); });
}

}  // namespace tarvale::devserver
