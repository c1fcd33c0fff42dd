// tarvale-daemon: start-up, the wait for a stop signal and shutdown. The
// local API and the managers hang off this as they arrive.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "apps/daemon/api/api.h"
#include "apps/daemon/apiclient/client.h"
#include "apps/daemon/config/config.h"
#include "apps/daemon/log/log.h"
#include "apps/daemon/logprune/logprune.h"
#include "apps/daemon/webauth/web.h"
#include "libs/base/atomic_file.h"
#include "libs/base/context.h"
#include "libs/base/signals.h"
#include "libs/base/workers.h"
#include "libs/buildinfo/buildinfo.h"
#include "libs/net/unix_socket.h"
#include "libs/net/url.h"
#include "libs/net/event_server.h"

namespace tarvale::daemon {
namespace {

constexpr auto kPruneEvery = std::chrono::hours(1);
constexpr int kWorkers = 4;

bool IsVersionArg(std::string_view a) {
  return a == "-v" || a == "version" || a == "-version" || a == "--version";
}

Result<void> writePID(const std::string& path) {
  if (auto r = MkdirAll(FileDir(path), 0700); !r) return r;
  return WriteFileAtomic(path, std::to_string(::getpid()) + "\n", 0600);
}

int Run() {
  log::Logger logger(STDOUT_FILENO);
  auto cfg = config::Load();
  if (!cfg) {
    logger.Error("load config", {{"err", cfg.error().Message()}});
    return 1;
  }
  if (!cfg->file.IsLoggedIn()) {
    logger.Error("not logged in — run `tarvale login` first");
    return 1;
  }
  // A socket that answers belongs to a daemon that runs: neither its PID file
  // nor its socket are to be touched.
  if (net::UnixSocketAnswers(cfg->SocketPath)) {
    logger.Error("listen on unix socket",
                 {{"path", cfg->SocketPath}, {"err", "another daemon is serving this socket"}});
    return 1;
  }
  if (auto r = writePID(cfg->PIDFile); !r) {
    logger.Error("write pid file", {{"err", r.error().Message()}});
    return 1;
  }
  // Everything that runs lives in here, so that every thread has ended when
  // the files go: a client waiting for them may start the next daemon at once.
  const std::string port_file = FileDir(cfg->PIDFile) + "/daemon.port";
  int code = [&]() -> int {
    Context root = Context::Background().WithCancel();
    SignalWatch signals({SIGINT, SIGTERM}, [root](int) { root.Cancel(); });

    auto web_port = std::make_shared<std::atomic<int>>(cfg->WebPort);
    api::Handler handler;
    handler.version = buildinfo::kVersion;
    handler.web_port = [web_port] { return web_port->load(); };
    const std::string user_id = cfg->file.User ? cfg->file.User->ID : "";
    const std::vector<std::string> origins = cfg->file.AllowedOrigins;
    apiclient::Client service(cfg->file.APIURL, cfg->file.Token, cfg->file.Insecure);
    net::EventLoop loop;
    WorkerPool workers(kWorkers);  // after the loop: drained before it goes
    auto local_router = std::make_shared<net::Router>(api::NewLocal(handler, nullptr));
    auto local = std::make_unique<net::EventServer>(
        loop, [local_router](net::HttpRequest& req, std::shared_ptr<net::Reply> reply) {
          net::ReplyWith(*local_router, req, reply);
        });
    ::unlink(cfg->SocketPath.c_str());
    if (auto r = local->ListenUnix(cfg->SocketPath); !r) {
      logger.Error("listen on unix socket", {{"path", cfg->SocketPath}, {"err", r.error().Message()}});
      return 1;
    }

    // The web port: CORS outside, then the user's own token, then the routes
    // both listeners share. Validating a token asks the service, so it runs on
    // the workers.
    auto web_router = std::make_shared<net::Router>(api::newCommon(handler));
    auto web = std::make_unique<net::EventServer>(
        loop, [&, web_router](net::HttpRequest& req, std::shared_ptr<net::Reply> reply) {
          auto cors = webauth::CORSHeaders(req, origins, buildinfo::kWebDomain);
          if (req.method == "OPTIONS") {
            reply->Send(204, cors, "");
            return;
          }
          workers.Submit([&, web_router, req, reply, cors]() mutable {
            auto verdict = webauth::CheckBrowserAuth(
                req, user_id, [&](const std::string& token) { return service.ValidateToken(token); });
            if (verdict.status != 0) {
              cors.emplace_back("Content-Type", "text/plain; charset=utf-8");
              reply->Send(verdict.status, cors, verdict.body);
              return;
            }
            net::ReplyWith(*web_router, req, reply, cors);
          });
        });
    auto bound = web->ListenTCP("127.0.0.1", static_cast<uint16_t>(cfg->WebPort));
    if (!bound) bound = web->ListenTCP("127.0.0.1", 0);
    if (!bound) {
      logger.Warn("could not bind web port, browser features disabled", {{"err", bound.error().Message()}});
      web.reset();
    } else {
      web_port->store(*bound);
      if (auto r = WriteFileAtomic(port_file, std::to_string(*bound), 0600); !r) {
        logger.Warn("write port file", {{"err", r.error().Message()}});
      }
    }

    std::jthread prune([&logger, &root, path = cfg->LogFile] {
      const char* when = "log prune (startup)";
      do {
        if (auto r = logprune::PruneOnce(path); !r) {
          logger.Warn(when, {{"err", r.error().Message()}, {"path", path}});
        }
        when = "log prune (tick)";
      } while (root.Wait(kPruneEvery));
    });

    logger.Info("daemon started", {{"socket", cfg->SocketPath},
                                   {"web_port", std::to_string(web_port->load())},
                                   {"version", buildinfo::kVersion},
                                   {"api_url", net::Redacted(cfg->file.APIURL)},
                                   {"insecure", cfg->file.Insecure ? "true" : "false"},
                                   {"browser_enabled", web ? "true" : "false"}});
    while (root.Wait(std::chrono::hours(24))) {
    }
    logger.Info("shutting down");
    local->CloseListeners();
    local.reset();
    web.reset();
    prune.join();
    logger.Info("shutdown complete");
    return 0;
  }();
  ::unlink(port_file.c_str());
  ::unlink(cfg->SocketPath.c_str());
  ::unlink(cfg->PIDFile.c_str());
  return code;
}

}  // namespace
}  // namespace tarvale::daemon

int main(int argc, char** argv) {
  if (argc > 1 && tarvale::daemon::IsVersionArg(argv[1])) {
    std::printf("%s\n", tarvale::buildinfo::kVersion);
    return 0;
  }
  return tarvale::daemon::Run();
}
