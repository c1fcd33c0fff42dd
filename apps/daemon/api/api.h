// The daemon's local API: one table of routes, served on the Unix socket and,
// behind the browser checks, on the loopback web port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apps/daemon/events/broker.h"
#include "apps/daemon/keys/pool.h"
#include "apps/daemon/log/log.h"
#include "apps/daemon/mounts/manager.h"
#include "apps/daemon/notify/notifier.h"
#include "apps/daemon/registry/registry.h"
#include "apps/daemon/sshconfig/manager.h"
#include "apps/daemon/state/store.h"
#include "apps/daemon/tunnels/manager.h"
#include "libs/base/context.h"
#include "libs/base/workers.h"
#include "libs/net/event_server.h"
#include "libs/net/http_server.h"

namespace tarvale::daemon::api {

// What the routes answer from. Every manager but the SSH-config one is there.
struct Handler {
  std::string version;
  std::function<int()> web_port = [] { return 0; };
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Tunnels outlive the request that creates them: they hang off this.
  Context root = Context::Background();
  events::Broker* broker = nullptr;
  tunnels::Manager* tunnels = nullptr;
  mounts::Manager* mounts = nullptr;
  state::Store* store = nullptr;  // what the routes create, for a restart
  notify::Notifier* notifier = nullptr;
  std::shared_ptr<registry::Registry> registry;
  sshconfig::Manager* sshconfig = nullptr;  // absent when its paths could not be resolved
  keys::Pool* keys = nullptr;               // ready keys for the client's connections
  log::Logger* logger = &log::Discard();
  // Loads the configuration again; the user ID it holds. No POST /reload without it.
  std::function<Result<std::string>()> reload;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Which listener serves a route.
enum class Listener { kSocket, kWeb, kBoth };
// Where a route runs on the socket: on the event loop, on the workers (what
// waits on the service or a child process must not hold up the loop), or as
// an event stream. The web port runs every route on its own workers.
enum class RunsOn { kLoop, kWorker, kStream };

struct Route {
  const char* method;
  const char* path;
  Listener listener;
  RunsOn runs;
  net::Handler handle;  // kLoop, kWorker
  std::function<void(net::HttpRequest&, const std::shared_ptr<net::Reply>&, Headers)> stream;  // kStream
};

// Every route of the API, in matching order.
std::vector<Route> Routes(const Handler& h);

// The routes of one listener, matched once per request.
class Dispatcher {
 public:
  Dispatcher(const std::vector<Route>& routes, Listener listener);
  // Runs the request's route where the table says: on workers when given,
  // else on the calling thread. extra: the web port's CORS headers.
  void Serve(net::HttpRequest& req, const std::shared_ptr<net::Reply>& reply, WorkerPool* workers,
             Headers extra = {}) const;

 private:
  std::vector<Route> routes_;
  net::Router router_;
};

// "Content-Type: application/json", the JSON text and a newline.
void writeJSON(net::ResponseWriter& w, int status, const std::string& json_text);
void writeError(net::ResponseWriter& w, int status, const std::string& message);

}  // namespace tarvale::daemon::api
