// Requests to the daemon's local API after the HTTP layer: any method, path
// (with its parameters) and body, routed to the real handlers with a real
// notification-settings file and desired-state store behind them. Tunnels
// are really created: their gateway is a closed loopback port, so each fails
// at its first dial. Mounts stop where sshfs is looked up (PATH holds none):
// a mount would create its directory wherever the body says.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "apps/daemon/api/api.h"
#include "apps/daemon/events/broker.h"
#include "apps/daemon/log/log.h"
#include "apps/daemon/registry/registry.h"
#include "apps/daemon/notify/notifier.h"
#include "apps/daemon/state/store.h"
#include "apps/daemon/tunnels/manager.h"
#include "apps/daemon/mounts/manager.h"
#include "libs/net/http_server.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace tarvale;

class Recorder : public net::ResponseWriter {
 public:
  void SetStatus(int s) override { status = s; }
  void SetHeader(std::string, std::string) override {}
  void Write(std::string_view d) override { body.append(d); }
  bool Stream(std::string_view d) override {
    body.append(d);
    return true;
  }
  int status = 200;
  std::string body;
};

struct World {
  World() {
    char dir[] = "/tmp/tarvale-fuzz-XXXXXX";
    const std::string base = ::mkdtemp(dir);
    logger = std::make_unique<daemon::log::Logger>(-1);
    notifier = std::make_unique<daemon::notify::Notifier>(base + "/daemon-notifications.json", logger.get(),
                                                          [](const std::string&) -> Result<void> { return {}; });
    store = std::make_unique<daemon::state::Store>(base + "/daemon-state.json");
    ::setenv("PATH", (base + "/no-programs").c_str(), 1);
    daemon::mounts::Deps md;
    md.connect = [](const std::string&) -> Result<daemon::tunnels::Gateway> { return Fail(Error("offline")); };
    md.slug = [](const std::string&) { return std::string(); };
    md.mounts_dir = base + "/mounts";
    md.logger = logger.get();
    mounts = std::make_unique<daemon::mounts::Manager>(std::move(md));
    registry = std::make_shared<daemon::registry::Registry>(
        loop, workers,
        daemon::registry::RegistryDeps{
            .get_space = [](const std::string&) -> Result<sdk::Space> { return Fail(Error("offline")); },
            .get_ports = [](const std::string&) -> Result<std::vector<sdk::PortInfo>> { return Fail(Error("offline")); },
            .store = store.get(),
            .logger = logger.get(),
        });
    handler.version = "0.7.0";
    handler.broker = &broker;
    handler.registry = registry;
    handler.logger = logger.get();
    handler.reload = []() -> Result<std::string> { return std::string("u"); };
    handler.notifier = notifier.get();
    handler.store = store.get();
    handler.mounts = mounts.get();
    NewTunnels();
  }
  // A fresh tunnel manager, the old one's tunnels ended and joined: none
  // outlives the input that made it (nor runs on while the program exits).
  void NewTunnels() {
    tunnels.reset();
    daemon::tunnels::Deps td;
    td.connect = [](const std::string&) -> Result<daemon::tunnels::Gateway> {
      return daemon::tunnels::Gateway{"ws://127.0.0.1:1/", "t"};
    };
    td.logger = logger.get();
    td.delays = {std::chrono::milliseconds(0)};
    tunnels = std::make_unique<daemon::tunnels::Manager>(std::move(td));
    handler.tunnels = tunnels.get();
    // The routes run here one after the other; the event stream is no route here.
    router = net::Router();
    for (const auto& r : daemon::api::Routes(handler)) {
      if (r.runs != daemon::api::RunsOn::kStream) router.Handle(r.method, r.path, r.handle);
    }
  }
  net::EventLoop loop;
  WorkerPool workers{1};
  daemon::events::Broker broker;
  std::unique_ptr<daemon::log::Logger> logger;
  std::unique_ptr<daemon::notify::Notifier> notifier;
  std::unique_ptr<daemon::state::Store> store;
  std::unique_ptr<daemon::tunnels::Manager> tunnels;
  std::unique_ptr<daemon::mounts::Manager> mounts;
  std::shared_ptr<daemon::registry::Registry> registry;
  daemon::api::Handler handler;
  net::Router router;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  fuzz::Input in(data, size);
  net::HttpRequest req;
  req.method = in.Piece();
  req.path = in.Piece();
  req.target = req.path;
  req.body = std::string(in.Rest());
  Recorder w;
  world.router(req, w);
  if (w.status < 100 || w.status > 599) __builtin_trap();
  // Each input starts from no tunnels and an empty state file.
  if (w.status == 201) world.NewTunnels();
  for (const auto& t : world.store->Tunnels()) (void)world.store->RemoveTunnel(t.SpaceID, t.Type, t.Mapping);
  return 0;
}
