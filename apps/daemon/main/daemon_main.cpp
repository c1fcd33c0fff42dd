// tarvale-daemon: start-up, the wait for a stop signal and shutdown. The
// local API and the managers hang off this as they arrive.
#include "apps/daemon/main/daemon_main.h"

#include <signal.h>

#include <csignal>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/daemon/api/api.h"
#include "apps/daemon/apiclient/client.h"
#include "apps/daemon/config/config.h"
#include "apps/daemon/events/broker.h"
#include "apps/daemon/log/log.h"
#include "apps/daemon/logprune/logprune.h"
#include "apps/daemon/main/auth_state.h"
#include "apps/daemon/mounts/manager.h"
#include "apps/daemon/notify/notifier.h"
#include "apps/daemon/registry/reconcile.h"
#include "apps/daemon/registry/registry.h"
#include "apps/daemon/sshconfig/manager.h"
#include "apps/daemon/state/store.h"
#include "apps/daemon/tunnels/manager.h"
#include "apps/daemon/webauth/web.h"
#include "libs/base/atomic_file.h"
#include "libs/base/context.h"
#include "libs/base/rfc3339.h"
#include "libs/base/signals.h"
#include "libs/base/workers.h"
#include "libs/buildinfo/buildinfo.h"
#include "libs/net/unix_socket.h"
#include "libs/net/url.h"
#include "libs/net/event_server.h"
#include "libs/net/pool_task.h"
#include "libs/sshconfig/files.h"
#include "libs/sshconfig/format.h"
#include "libs/tunnel/sshfs.h"

namespace tarvale::daemon {
namespace {

constexpr auto kPruneEvery = std::chrono::hours(1);
constexpr auto kPollEvery = std::chrono::seconds(30);
constexpr auto kRefreshLead = std::chrono::seconds(60);
constexpr auto kRefreshRetry = std::chrono::seconds(60);
constexpr int kWorkers = 4;
// The web port's requests (each token is checked with the service) have
// workers of their own, so that other local users who reach the port cannot
// hold up the socket's work; past kMaxWebInFlight they are turned away.
constexpr int kWebWorkers = 2;
constexpr int kMaxWebInFlight = 32;

bool IsVersionArg(std::string_view a) {
  return a == "-v" || a == "version" || a == "-version" || a == "--version";
}

Result<void> writePID(const std::string& path) {
  if (auto r = MkdirAll(FileDir(path), 0700); !r) return r;
  return WriteFileAtomic(path, std::to_string(::getpid()) + "\n", 0600);
}

// How long until the token should be refreshed: a minute before it expires;
// a minute when its expiry is unknown or already that close.
std::chrono::milliseconds refreshWait(const std::string& expires_at) {
  auto expiry = ParseRFC3339(expires_at);
  if (expires_at.empty() || !expiry) return kRefreshRetry;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(expiry->ToSystem() -
                                                                    std::chrono::system_clock::now()) -
              kRefreshLead;
  return wait <= std::chrono::milliseconds::zero() ? std::chrono::milliseconds(kRefreshRetry) : wait;
}

// One refresh attempt: the new token goes to the service client and to
// config.json. Returns the wait before the next attempt.
std::chrono::milliseconds refreshOnce(log::Logger& logger, AuthState& auth, apiclient::Client& service) {
  auto fresh = service.Refresh(auth.refreshToken());
  if (!fresh) {
    logger.Error("token refresh failed", {{"err", fresh.error().Message()}});
    return refreshWait(auth.tokenExpiresAt());
  }
  service.UpdateToken(fresh->token);
  if (auto r = auth.saveRefreshedToken(fresh->token, fresh->expires_at); !r) {
    logger.Warn("could not save refreshed token", {{"err", r.error().Message()}});
  }
  logger.Info("token refreshed", {{"expires_at", fresh->expires_at}});
  return refreshWait(fresh->expires_at);
}

// A token that expired while the machine slept is no reason to give up when
// the refresh token still works.
bool refreshBeforeDeciding(log::Logger& logger, config::Config& cfg) {
  if (cfg.file.RefreshToken.empty()) return false;
  apiclient::Client service(cfg.file.APIURL, cfg.file.Token, cfg.file.Insecure);
  auto fresh = service.Refresh(cfg.file.RefreshToken);
  if (!fresh) {
    logger.Error("token refresh failed", {{"err", fresh.error().Message()}});
    return false;
  }
  cfg.file.Token = fresh->token;
  cfg.file.TokenExpiresAt = fresh->expires_at;
  auto saved = tarvale::config::Update([&](tarvale::config::Config& c) {
    c.Token = fresh->token;
    c.TokenExpiresAt = fresh->expires_at;
  });
  if (!saved) logger.Warn("could not save refreshed token", {{"err", saved.error().Message()}});
  logger.Info("token refreshed", {{"expires_at", fresh->expires_at}});
  return cfg.file.IsLoggedIn();
}

net::Handler reloadHandler(log::Logger& logger, AuthState& auth, sshconfig::Manager* ssh_config) {
  return [&logger, &auth, ssh_config](net::HttpRequest&, net::ResponseWriter& w) {
    if (auto r = auth.reload(); !r) {
      logger.Warn("reload failed", {{"err", r.error().Message()}});
      w.SetStatus(400);
      w.SetHeader("Content-Type", "application/json");
      w.Write(nlohmann::json{{"error", r.error().Message()}}.dump());
      return;
    }
    logger.Info("config reloaded", {{"user_id", auth.userID()}});
    if (ssh_config) {
      if (auto r = ssh_config->Rewrite("reload"); !r) {
        logger.Warn("ssh-config rewrite (reload)", {{"err", r.error().Message()}});
      }
    }
    w.SetStatus(204);
  };
}

// Service managers start user services with a soft limit of 1,024 open
// files; the hard limit is the daemon's to take (every client, tunnel
// connection and mount holds descriptors).
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int Run() {
  // A peer that hangs up mid-write (an sshfs connection on a mount's relay, a
  // client of the local API) is an error to handle, not the end of the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  log::Logger logger(STDOUT_FILENO);
  raiseOpenFileLimit();
  auto cfg = config::Load();
  if (!cfg) {
    logger.Error("load config", {{"err", cfg.error().Message()}});
    return 1;
  }
  if (!cfg->file.IsLoggedIn() && !refreshBeforeDeciding(logger, *cfg)) {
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

    net::EventLoop loop;
    apiclient::Client service(cfg->file.APIURL, cfg->file.Token, cfg->file.Insecure);
    AuthState auth(*cfg, service);
    events::Broker broker;
    // Tunnels and mount relays ask for a fresh gateway token on every dial.
    auto connect_space = [&service](const std::string& space_id) -> Result<tunnels::Gateway> {
      auto c = service.ConnectSpace(space_id);
      if (!c) return Fail(c.error());
      return tunnels::Gateway{c->WSUrl, c->Token};
    };
    notify::Notifier notifier(FileDir(cfg->PIDFile) + "/daemon-notifications.json", &logger);
    tunnels::Manager tunnel_manager(tunnels::Deps{
        .connect = connect_space,
        .insecure = [&service] { return service.Insecure(); },
        .on_drop = [&notifier](const std::string& id) { notifier.OnTunnelDrop(id); },
        .broker = &broker,
        .logger = &logger,
    });
    if (auto r = mounts::CheckDeps(); !r) logger.Warn("SSHFS mounts disabled", {{"reason", r.error().Message()}});
    mounts::Manager mount_manager(mounts::Deps{
        .connect = connect_space,
        .slug = [&service](const std::string& space_id) {
          auto s = service.GetSpace(space_id);
          return s ? s->Slug : std::string();
        },
        .insecure = [&service] { return service.Insecure(); },
        .mounts_dir = FileDir(cfg->PIDFile) + "/mounts",
        .identity_option = []() -> Result<std::string> {
          auto paths = tarvale::sshconfig::DefaultPaths();
          if (!paths) return Fail(paths.error());
          if (auto r = tarvale::sshconfig::EnsureKey(*paths); !r) return Fail(r.error());
          return "IdentityFile=" + tunnel::sshfsOptionValue(tarvale::sshconfig::identityArgument(paths->KeyFile));
        },
        .broker = &broker,
        .logger = &logger,
    });
    state::Store store(cfg->StatePath);
    if (auto r = store.Load(); !r) logger.Warn("could not load desired state", {{"err", r.error().Message()}});
    const registry::ReconcileDeps reconcile_deps{
        .get_space = [&service](const std::string& id) -> Result<void> {
          if (auto s = service.GetSpace(id); !s) return Fail(s.error());
          return {};
        },
        .tunnels = &tunnel_manager,
        .mounts = &mount_manager,
        .store = &store,
        .logger = &logger,
    };
    registry::reconcile(root, reconcile_deps);
    // After the loop and what tasks use: drained before those go.
    WorkerPool workers(kWorkers);

    net::PoolTask prune(loop, workers, [&logger, path = cfg->LogFile, first = true]() mutable {
      if (auto r = logprune::PruneOnce(path); !r) {
        logger.Warn(first ? "log prune (startup)" : "log prune (tick)", {{"err", r.error().Message()}, {"path", path}});
      }
      first = false;
      return std::chrono::milliseconds(kPruneEvery);
    });
    prune.Start(std::chrono::milliseconds::zero());

    // Without a refresh token at start there is nothing to refresh with,
    // even after a reload brings one.
    std::unique_ptr<net::PoolTask> refresh;
    if (!cfg->file.RefreshToken.empty()) {
      refresh = std::make_unique<net::PoolTask>(loop, workers, [&] { return refreshOnce(logger, auth, service); });
      refresh->Start(refreshWait(cfg->file.TokenExpiresAt));
    }
    std::unique_ptr<sshconfig::Manager> ssh_config;
    if (auto paths = tarvale::sshconfig::DefaultPaths(); !paths) {
      logger.Warn("ssh-config disabled — could not resolve paths", {{"err", paths.error().Message()}});
    } else {
      ssh_config = std::make_unique<sshconfig::Manager>(
          [&service] { return service.ListSpaces(); }, *paths, tarvale::sshconfig::resolveTarvaleBin(), buildinfo::kVersion,
          [&auth] { return auth.sshConfigEnabled(); }, &logger);
    }
    net::PoolTask poll(loop, workers, [&] {
      registry::reconcile(root, reconcile_deps);
      if (ssh_config) {
        if (auto r = ssh_config->Rewrite("poll"); !r) {
          logger.Debug("ssh-config rewrite (poll)", {{"err", r.error().Message()}});
        }
      }
      // Tunnels come and go on many threads, each with its malloc arena:
      // hand what they freed back to the system, or a long-running daemon
      // keeps the peak of every burst.
      ::malloc_trim(0);
      return std::chrono::milliseconds(kPollEvery);
    });
    poll.Start(kPollEvery);

    auto spaces = std::make_shared<registry::Registry>(
        loop, workers,
        registry::RegistryDeps{
            .get_space = [&service](const std::string& id) { return service.GetSpace(id); },
            .get_ports = [&service](const std::string& id) { return service.GetSpacePorts(id); },
            .tunnels = &tunnel_manager,
            .mounts = &mount_manager,
            .store = &store,
            .notifier = &notifier,
            .broker = &broker,
            .logger = &logger,
        });

    auto web_port = std::make_shared<std::atomic<int>>(cfg->WebPort);
    api::Handler handler;
    handler.version = buildinfo::kVersion;
    handler.web_port = [web_port] { return web_port->load(); };
    handler.root = root;
    handler.broker = &broker;
    handler.tunnels = &tunnel_manager;
    handler.mounts = &mount_manager;
    handler.store = &store;
    handler.notifier = &notifier;
    handler.registry = spaces;
    std::weak_ptr<registry::Registry> weak_spaces = spaces;
    handler.tracked_sessions = [weak_spaces] {
      auto s = weak_spaces.lock();
      return s ? static_cast<int64_t>(s->List().size()) : int64_t{0};
    };
    handler.sshconfig = ssh_config.get();
    auto local_router =
        std::make_shared<net::Router>(api::NewLocal(handler, reloadHandler(logger, auth, ssh_config.get())));
    auto local = std::make_unique<net::EventServer>(
        loop, [&, local_router](net::HttpRequest& req, std::shared_ptr<net::Reply> reply) {
          if (api::ServeStream(handler, req, reply)) return;
          // What waits on the service or a child process must not hold up the loop.
          if (api::MayBlock(req)) {
            workers.Submit([local_router, req, reply]() mutable { net::ReplyWith(*local_router, req, reply); });
            return;
          }
          net::ReplyWith(*local_router, req, reply);
        });
    ::unlink(cfg->SocketPath.c_str());
    if (auto r = local->ListenUnix(cfg->SocketPath); !r) {
      logger.Error("listen on unix socket", {{"path", cfg->SocketPath}, {"err", r.error().Message()}});
      return 1;
    }

    // The web port: CORS outside, then the user's own token, then the routes
    // both listeners share. Validating a token asks the service, so it runs on
    // the web port's own workers. Declared here: the pool drains before what
    // its tasks use goes, and after the server that feeds it.
    webauth::TokenVerdicts verdicts([&service](const std::string& token) { return service.ValidateToken(token); });
    std::atomic<int> web_in_flight{0};
    WorkerPool web_workers(kWebWorkers);
    auto web_router = std::make_shared<net::Router>(api::newCommon(handler));
    auto web = std::make_unique<net::EventServer>(
        loop, [&, web_router](net::HttpRequest& req, std::shared_ptr<net::Reply> reply) {
          auto cors = webauth::CORSHeaders(req, auth.allowedOrigins(), buildinfo::kWebDomain);
          if (req.method == "OPTIONS") {
            reply->Send(204, cors, "");
            return;
          }
          if (web_in_flight.fetch_add(1) >= kMaxWebInFlight) {
            web_in_flight.fetch_sub(1);
            cors.emplace_back("Content-Type", "application/json");
            reply->Send(503, cors, "{\"error\":\"busy\"}\n");
            return;
          }
          web_workers.Submit([&, web_router, req, reply, cors]() mutable {
            struct Done {
              std::atomic<int>& n;
              ~Done() { n.fetch_sub(1); }
            } done{web_in_flight};
            auto verdict = webauth::CheckBrowserAuth(req, auth.userID(), std::ref(verdicts));
            if (verdict.status != 0) {
              cors.emplace_back("Content-Type", "text/plain; charset=utf-8");
              reply->Send(verdict.status, cors, verdict.body);
              return;
            }
            if (api::ServeStream(handler, req, reply, cors)) return;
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

    logger.Info("daemon started", {{"socket", cfg->SocketPath},
                                   {"web_port", std::to_string(web_port->load())},
                                   {"version", buildinfo::kVersion},
                                   {"api_url", net::Redacted(cfg->file.APIURL)},
                                   {"insecure", cfg->file.Insecure ? "true" : "false"},
                                   {"browser_enabled", web ? "true" : "false"}});
    while (root.Wait(std::chrono::hours(24))) {
    }
    logger.Info("shutting down");
    // The tracked spaces' tasks stop; their tunnels stop with the tunnel
    // manager, and the desired state stays for the next start.
    spaces->Shutdown();
    local->CloseListeners();
    local.reset();
    web.reset();
    logger.Info("shutdown complete");
    return 0;
  }();
  ::unlink(port_file.c_str());
  ::unlink(cfg->SocketPath.c_str());
  ::unlink(cfg->PIDFile.c_str());
  return code;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc > 1 && IsVersionArg(argv[1])) {
    std::printf("%s\n", buildinfo::kVersion);
    return 0;
  }
  return Run();
}

}  // namespace tarvale::daemon
