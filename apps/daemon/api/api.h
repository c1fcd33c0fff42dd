// The daemon's local API: the routes served on the Unix socket and, behind
// the browser checks, on the loopback web port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "apps/daemon/events/broker.h"
#include "apps/daemon/mounts/manager.h"
#include "apps/daemon/notify/notifier.h"
#include "apps/daemon/registry/registry.h"
#include "apps/daemon/sshconfig/manager.h"
#include "apps/daemon/state/store.h"
#include "apps/daemon/tunnels/manager.h"
#include "libs/base/context.h"
#include "libs/net/event_server.h"
#include "libs/net/http_server.h"

namespace tarvale::daemon::api {

struct Handler {
  std::string version;
  std::function<int()> web_port = [] { return 0; };
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // The number of tracked spaces; none until the registry exists.
  std::function<int64_t()> tracked_sessions = [] { return int64_t{0}; };
  // Tunnels outlive the request that creates them: they hang off this.
  Context root = Context::Background();
  events::Broker* broker = nullptr;
  tunnels::Manager* tunnels = nullptr;
  mounts::Manager* mounts = nullptr;
  state::Store* store = nullptr;  // what the routes create, for a restart
  notify::Notifier* notifier = nullptr;
  std::shared_ptr<registry::Registry> registry;
  sshconfig::Manager* sshconfig = nullptr;  // absent when its paths could not be resolved
};

// GET /tunnels/events, a stream the synchronous routes cannot serve; false
// for any other request.
// extra_headers: the web port's CORS headers.
bool ServeStream(const Handler& h, net::HttpRequest& req, const std::shared_ptr<net::Reply>& reply,
                 std::vector<std::pair<std::string, std::string>> extra_headers = {});

// Whether a request may wait on the network or a child process (it then
// runs on the workers, not on the event loop): everything but GET, and the
// SSH-config status, which lists the spaces.
bool MayBlock(const net::HttpRequest& req);

// The routes both listeners serve.
net::Router newCommon(const Handler& h);
// newCommon plus the routes only local programs may use.
net::Router NewLocal(const Handler& h, net::Handler reload);

// "Content-Type: application/json", the JSON text and a newline.
void writeJSON(net::ResponseWriter& w, int status, const std::string& json_text);
void writeError(net::ResponseWriter& w, int status, const std::string& message);

}  // namespace tarvale::daemon::api
