#include "apps/daemon/main/daemon.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "apps/daemon/logprune/logprune.h"
#include "libs/base/atomic_file.h"
#include "libs/base/rfc3339.h"
#include "libs/buildinfo/buildinfo.h"
#include "libs/net/url.h"
#include "libs/share/protocol.h"
#include "libs/sshconfig/files.h"

namespace tarvale::daemon {
namespace {

constexpr auto kPruneEvery = std::chrono::hours(1);
constexpr auto kPollEvery = std::chrono::seconds(30);
constexpr auto kRefreshLead = std::chrono::seconds(60);
constexpr auto kRefreshRetry = std::chrono::seconds(60);
constexpr int kWorkers = 4;
constexpr int kWebWorkers = 2;
// Past this many web requests at once the web port turns them away.
constexpr int kMaxWebInFlight = 32;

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
  auto fresh = service.API()->Refresh(auth.refreshToken());
  if (!fresh) {
    logger.Error("token refresh failed", {{"err", fresh.error().Message()}});
    return refreshWait(auth.tokenExpiresAt());
  }
  service.UpdateToken(fresh->Token);
  if (auto r = auth.saveRefreshedToken(fresh->Token, fresh->ExpiresAt); !r) {
    logger.Warn("could not save refreshed token", {{"err", r.error().Message()}});
  }
  logger.Info("token refreshed", {{"expires_at", fresh->ExpiresAt}});
  return refreshWait(fresh->ExpiresAt);
}

// The tarvale key, made when missing.
Result<std::string> identityFile() {
  auto paths = tarvale::sshconfig::DefaultPaths();
  if (!paths) return Fail(paths.error());
  if (auto r = tarvale::sshconfig::EnsureKey(*paths); !r) return Fail(r.error());
  return paths->KeyFile;
}

}  // namespace

Daemon::Daemon(config::Config cfg, log::Logger& logger)
    : cfg_(std::move(cfg)),
      logger_(logger),
      signals_({SIGINT, SIGTERM}, [root = root_](int) mutable { root.Cancel(); }),
      service_(cfg_.file.APIURL, cfg_.file.Token, cfg_.file.Insecure),
      auth_(cfg_, service_),
      shared_(sharing::Deps{
          .dial = [this](const std::string& id) { return dialShared(id); },
          .idle = cfg_.ShareIdle,
          .logger = &logger_,
      }),
      notifier_(cfg_.files.NotificationsFile, &logger_),
      tunnels_(tunnels::Deps{
          .connect = [this](const std::string& id) { return gateway(id); },
          .insecure = [this] { return service_.Insecure(); },
          .dial_options = [this] { return dialOptions(); },
          .on_drop = [this](const std::string& id) { notifier_.OnTunnelDrop(id); },
          .broker = &broker_,
          .logger = &logger_,
      }),
      mounts_(mounts::Deps{
          .connect = [this](const std::string& id) { return gateway(id); },
          .slug = [this](const std::string& space_id) {
            auto s = service_.API()->GetSpace(space_id);
            return s ? s->Slug : std::string();
          },
          .insecure = [this] { return service_.Insecure(); },
          .dial_options = [this] { return dialOptions(); },
          .mounts_dir = cfg_.files.MountsDir,
          .identity_file = identityFile,
          .broker = &broker_,
          .logger = &logger_,
      }),
      store_(cfg_.StatePath),
      workers_(kWorkers),
      prune_(loop_, workers_, [this, first = true]() mutable {
        if (auto r = logprune::PruneOnce(cfg_.LogFile); !r) {
          logger_.Warn(first ? "log prune (startup)" : "log prune (tick)",
                       {{"err", r.error().Message()}, {"path", cfg_.LogFile}});
        }
        first = false;
        return std::chrono::milliseconds(kPruneEvery);
      }),
      poll_(loop_, workers_, [this] { return poll(); }),
      web_port_(cfg_.WebPort),
      verdicts_([this](const std::string& token) { return service_.ValidateToken(token); }),
      web_workers_(kWebWorkers) {}

// Tunnels and mount relays ask for a fresh gateway token on every dial.
Result<tunnels::Gateway> Daemon::gateway(const std::string& space_id) {
  auto c = service_.API()->ConnectSpace(space_id);
  if (!c) return Fail(c.error());
  return tunnels::Gateway{c->WSUrl, c->Token};
}

// Every connection to a space runs on the daemon's threads, so threads stay
// the same however many tunnels, mounts and shared connections there are;
// the pool's key, when it has one, spares the dial its wait.
tunnel::DialOptions Daemon::dialOptions() {
  tunnel::DialOptions opts{.threads = &ssh_threads_, .ws_loop = &ws_loop_};
  if (auto key = keys_.Take()) opts.key = std::make_shared<tunnel::PendingKey>(std::move(*key));
  return opts;
}

Result<std::unique_ptr<tunnel::SshConnection>> Daemon::dialShared(const std::string& space_id) {
  auto gw = gateway(space_id);
  if (!gw) return Fail(Errorf("connect space: {}", gw.error()));
  return tunnel::DialSSH(gw->ws_url, gw->token, service_.Insecure(), dialOptions());
}

state::ReconcileDeps Daemon::reconcileDeps() {
  return {
      .get_space = [this](const std::string& id) -> Result<void> {
        if (auto s = service_.API()->GetSpace(id); !s) return Fail(s.error());
        return {};
      },
      .tunnels = &tunnels_,
      .mounts = &mounts_,
      .store = &store_,
      .logger = &logger_,
  };
}

Result<void> Daemon::Start() {
  if (auto r = mounts::CheckDeps(); !r) logger_.Warn("SSHFS mounts disabled", {{"reason", r.error().Message()}});
  if (auto r = store_.Load(); !r) logger_.Warn("could not load desired state", {{"err", r.error().Message()}});
  state::reconcile(root_, reconcileDeps());
  startPeriodicWork();
  registry_ = std::make_shared<registry::Registry>(
      loop_, workers_,
      registry::RegistryDeps{
          .get_space = [this](const std::string& id) { return service_.API()->GetSpace(id); },
          .get_ports = [this](const std::string& id) { return service_.API()->SessionPorts(id); },
          .tunnels = &tunnels_,
          .mounts = &mounts_,
          .store = &store_,
          .notifier = &notifier_,
          .broker = &broker_,
          .logger = &logger_,
      });
  const auto routes = api::Routes(apiHandler());
  socket_routes_ = std::make_unique<api::Dispatcher>(routes, api::Listener::kSocket);
  web_routes_ = std::make_unique<api::Dispatcher>(routes, api::Listener::kWeb);
  if (auto r = listenSocket(); !r) return r;
  listenWeb();
  logger_.Info("daemon started", {{"socket", cfg_.SocketPath},
                                  {"web_port", std::to_string(web_port_.load())},
                                  {"version", buildinfo::kVersion},
                                  {"api_url", net::Redacted(cfg_.file.APIURL)},
                                  {"insecure", cfg_.file.Insecure ? "true" : "false"},
                                  {"browser_enabled", web_ ? "true" : "false"}});
  return {};
}

void Daemon::startPeriodicWork() {
  prune_.Start(std::chrono::milliseconds::zero());
  // Without a refresh token at start there is nothing to refresh with,
  // even after a reload brings one.
  if (!cfg_.file.RefreshToken.empty()) {
    refresh_ = std::make_unique<net::PoolTask>(loop_, workers_, [this] { return refreshOnce(logger_, auth_, service_); });
    refresh_->Start(refreshWait(cfg_.file.TokenExpiresAt));
  }
  if (auto paths = tarvale::sshconfig::DefaultPaths(); !paths) {
    logger_.Warn("ssh-config disabled — could not resolve paths", {{"err", paths.error().Message()}});
  } else {
    ssh_config_ = std::make_unique<sshconfig::Manager>(
        [this] { return service_.API()->ListSpaces(); }, *paths, tarvale::sshconfig::resolveTarvaleBin(), buildinfo::kVersion,
        [this] { return auth_.sshConfigEnabled(); }, &logger_);
  }
  poll_.Start(kPollEvery);
}

std::chrono::milliseconds Daemon::poll() {
  state::reconcile(root_, reconcileDeps());
  if (ssh_config_) {
    if (auto r = ssh_config_->Rewrite("poll"); !r) logger_.Debug("ssh-config rewrite (poll)", {{"err", r.error().Message()}});
  }
  // Tunnels come and go on many threads, each with its malloc arena: hand
  // what they freed back to the system, or a long-running daemon keeps the
  // peak of every burst.
  ::malloc_trim(0);
  return std::chrono::milliseconds(kPollEvery);
}

api::Handler Daemon::apiHandler() {
  api::Handler h;
  h.version = buildinfo::kVersion;
  h.web_port = [this] { return web_port_.load(); };
  h.root = root_;
  h.broker = &broker_;
  h.tunnels = &tunnels_;
  h.mounts = &mounts_;
  h.store = &store_;
  h.notifier = &notifier_;
  h.registry = registry_;
  h.sshconfig = ssh_config_.get();
  h.keys = &keys_;
  h.logger = &logger_;
  h.reload = [this]() -> Result<std::string> {
    if (auto r = auth_.reload(); !r) return Fail(r.error());
    return auth_.userID();
  };
  return h;
}

Result<void> Daemon::listenSocket() {
  socket_ = std::make_unique<net::EventServer>(loop_, [this](net::HttpRequest& req, std::shared_ptr<net::Reply> reply) {
    socket_routes_->Serve(req, reply, &workers_);
  });
  ::unlink(cfg_.SocketPath.c_str());
  if (auto r = socket_->ListenUnix(cfg_.SocketPath); !r) {
    logger_.Error("listen on unix socket", {{"path", cfg_.SocketPath}, {"err", r.error().Message()}});
    return Fail(r.error());
  }
  // Only once the API socket is ours: another daemon's sharing socket is not taken over.
  if (cfg_.ShareIdle.count() > 0) {
    auto path = share::SocketFor(cfg_.SocketPath);
    auto share = sharing::Server::Listen(path, {.connections = &shared_,
                                                  .api_url = cfg_.file.APIURL,
                                                  .user_id = [this] { return auth_.userID(); },
                                                  .insecure = [this] { return service_.Insecure(); },
                                                  .logger = &logger_});
    if (share) {
      share_socket_ = std::move(*share);
    } else {
      logger_.Warn("shared connections disabled", {{"err", share.error().Message()}});
    }
  }
  return {};
}

// The web port: CORS outside, then the user's own token, then the routes
// both listeners share.
void Daemon::listenWeb() {
  web_ = std::make_unique<net::EventServer>(
      loop_, [this](net::HttpRequest& req, std::shared_ptr<net::Reply> reply) { serveWeb(req, std::move(reply)); });
  auto bound = web_->ListenTCP("127.0.0.1", static_cast<uint16_t>(cfg_.WebPort));
  if (!bound) bound = web_->ListenTCP("127.0.0.1", 0);
  if (!bound) {
    logger_.Warn("could not bind web port, browser features disabled", {{"err", bound.error().Message()}});
    web_.reset();
    return;
  }
  web_port_.store(*bound);
  if (auto r = WriteFileAtomic(PortFile(), std::to_string(*bound), 0600); !r) {
    logger_.Warn("write port file", {{"err", r.error().Message()}});
  }
}

void Daemon::serveWeb(net::HttpRequest& req, std::shared_ptr<net::Reply> reply) {
  auto cors = webauth::CORSHeaders(req, auth_.allowedOrigins(), buildinfo::kWebDomain);
  if (req.method == "OPTIONS") {
    reply->Send(204, cors, "");
    return;
  }
  if (web_in_flight_.fetch_add(1) >= kMaxWebInFlight) {
    web_in_flight_.fetch_sub(1);
    cors.emplace_back("Content-Type", "application/json");
    reply->Send(503, cors, "{\"error\":\"busy\"}\n");
    return;
  }
  // Validating a token asks the service: on the web port's own workers.
  web_workers_.Submit([this, req, reply, cors]() mutable {
    struct Done {
      std::atomic<int>& n;
      ~Done() { n.fetch_sub(1); }
    } done{web_in_flight_};
    auto verdict = webauth::CheckBrowserAuth(req, auth_.userID(), std::ref(verdicts_));
    if (verdict.status != 0) {
      cors.emplace_back("Content-Type", "text/plain; charset=utf-8");
      reply->Send(verdict.status, cors, verdict.body);
      return;
    }
    web_routes_->Serve(req, reply, nullptr, cors);
  });
}

void Daemon::Wait() {
  while (root_.Wait(std::chrono::hours(24))) {
  }
}

void Daemon::Stop() {
  logger_.Info("shutting down");
  // The tracked spaces' tasks stop; their tunnels stop with the tunnel
  // manager, and the desired state stays for the next start.
  registry_->Shutdown();
  socket_->CloseListeners();
  socket_.reset();
  web_.reset();
  share_socket_.reset();  // shared connections end with the daemon, as a master connection's do
  logger_.Info("shutdown complete");
}

std::string Daemon::PortFile() const { return cfg_.files.DaemonPortFile; }

}  // namespace tarvale::daemon
