// Requests to the daemon's local API after the HTTP layer: any method, path
// (with its parameters) and body, routed to the real handlers with a real
// notification-settings file and desired-state store behind them.
#include <unistd.h>

#include "apps/daemon/api/api.h"
#include "apps/daemon/log/log.h"
#include "apps/daemon/notify/notifier.h"
#include "apps/daemon/state/store.h"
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
    handler.version = "0.7.0";
    handler.notifier = notifier.get();
    handler.store = store.get();
    router = daemon::api::NewLocal(handler, [](net::HttpRequest&, net::ResponseWriter& w) { w.SetStatus(204); });
  }
  std::unique_ptr<daemon::log::Logger> logger;
  std::unique_ptr<daemon::notify::Notifier> notifier;
  std::unique_ptr<daemon::state::Store> store;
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
  return 0;
}
