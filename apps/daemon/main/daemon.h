// The running daemon: its loop, signal handling, managers and listeners.
// Members are declared in the order they are made; C++ tears them down in
// the reverse, which is the order shutdown needs: the listeners and their
// workers first, the managers (tunnels stopped, mounts unmounted) after
// everything that uses them, the event loop last.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "apps/daemon/api/api.h"
#include "apps/daemon/apiclient/client.h"
#include "apps/daemon/config/config.h"
#include "apps/daemon/events/broker.h"
#include "apps/daemon/keys/pool.h"
#include "apps/daemon/log/log.h"
#include "apps/daemon/main/auth_state.h"
#include "apps/daemon/mounts/manager.h"
#include "apps/daemon/notify/notifier.h"
#include "apps/daemon/state/reconcile.h"
#include "apps/daemon/registry/registry.h"
#include "apps/daemon/sharing/connections.h"
#include "apps/daemon/sharing/server.h"
#include "apps/daemon/sshconfig/manager.h"
#include "apps/daemon/state/store.h"
#include "apps/daemon/tunnels/manager.h"
#include "apps/daemon/webauth/web.h"
#include "libs/base/context.h"
#include "libs/base/signals.h"
#include "libs/base/workers.h"
#include "libs/net/event_server.h"
#include "libs/net/pool_task.h"
#include "libs/net/websocket.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::daemon {

class Daemon {
 public:
  static constexpr int kSshThreads = 2;

  // cfg: a loaded configuration with a usable login.
  Daemon(config::Config cfg, log::Logger& logger);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Restores the desired state, starts the periodic work and listens; an
  // error (logged) when the socket cannot be had.
  Result<void> Start();
  // Until SIGINT or SIGTERM.
  void Wait();
  // Lets go of the tracked spaces and closes the listeners; the tunnels,
  // mounts and desired state go with the members.
  void Stop();
  // The web port's file, written when a web listener exists.
  std::string PortFile() const;

 private:
  Result<tunnels::Gateway> gateway(const std::string& space_id);
  tunnel::DialOptions dialOptions();
  Result<std::unique_ptr<tunnel::SshConnection>> dialShared(const std::string& space_id);
  state::ReconcileDeps reconcileDeps();
  std::chrono::milliseconds poll();
  api::Handler apiHandler();
  void startPeriodicWork();
  Result<void> listenSocket();
  void listenWeb();
  void serveWeb(net::HttpRequest& req, std::shared_ptr<net::Reply> reply);

  const config::Config cfg_;
  log::Logger& logger_;
  Context root_ = Context::Background().WithCancel();
  SignalWatch signals_;
  net::EventLoop loop_;
  apiclient::Client service_;
  AuthState auth_;
  events::Broker broker_;
  keys::Pool keys_;  // before the managers that take from it
  // Before every manager that dials: their connections go first.
  net::SharedLoop ws_loop_;
  tunnel::SshThreads ssh_threads_{kSshThreads};
  sharing::Connections shared_;
  notify::Notifier notifier_;
  tunnels::Manager tunnels_;
  mounts::Manager mounts_;
  state::Store store_;
  // After the loop and what tasks use: drained before those go.
  WorkerPool workers_;
  net::PoolTask prune_;
  std::unique_ptr<net::PoolTask> refresh_;
  std::unique_ptr<sshconfig::Manager> ssh_config_;
  net::PoolTask poll_;
  std::shared_ptr<registry::Registry> registry_;
  std::atomic<int> web_port_;
  std::unique_ptr<api::Dispatcher> socket_routes_;
  std::unique_ptr<net::EventServer> socket_;
  std::unique_ptr<sharing::Server> share_socket_;  // lends channels of shared_
  // The web port's requests, whose tokens are checked with the service, have
  // workers of their own, so that other local users who reach the port
  // cannot hold up the socket's work. The pool drains before what its tasks
  // use goes, and after the server that feeds it.
  webauth::TokenVerdicts verdicts_;
  std::atomic<int> web_in_flight_{0};
  WorkerPool web_workers_;
  std::unique_ptr<api::Dispatcher> web_routes_;
  std::unique_ptr<net::EventServer> web_;
};

}  // namespace tarvale::daemon
