// The daemon's sharing socket: lends session channels of its shared
// connections to the client's exec, push and pull (protocol: libs/share).
#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "apps/daemon/log/log.h"
#include "apps/daemon/sharing/connections.h"
#include "libs/base/error.h"
#include "libs/base/task_set.h"

namespace tarvale::daemon::sharing {

struct ServerDeps {
  Connections* connections = nullptr;
  // The service the daemon works with: a client of another is refused.
  std::string api_url;
  // The account the daemon is signed in as now: a client signed in
  // otherwise (another account, a token of its own) is refused.
  std::function<std::string()> user_id = [] { return std::string(); };
  // Whether the daemon skips TLS verification: then only a client that
  // does too may borrow its connections.
  std::function<bool()> insecure = [] { return false; };
  log::Logger* logger = &log::Discard();
  // Channels lent at once; a client beyond them connects by itself.
  size_t max_clients = 64;
};

class Server {
 public:
  // Listens at path (replacing a stale socket), for this user alone; its
  // thread also closes the connections left unused (Connections::ReapIdle).
  static Result<std::unique_ptr<Server>> Listen(const std::string& path, ServerDeps deps);
  // Stops accepting, closes every lent channel and the connections (what
  // waits on one fails at once) and removes the socket.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  Server(std::string path, int listen_fd, int stop_fd, ServerDeps deps);
  void acceptLoop();
  void serve(int fd);

  const std::string path_;
  const int listen_fd_;
  const int stop_fd_;
  ServerDeps deps_;
  std::mutex mu_;  // guards clients_
  // The conversations' sockets, each closed by its own thread under mu_, so
  // that the destructor's shutdown never reaches a number reused meanwhile.
  std::set<int> clients_;
  TaskSet conversations_;
  std::jthread accept_;  // last: joined before the rest goes
};

}  // namespace tarvale::daemon::sharing
