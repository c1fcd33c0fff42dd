// The SSH connections the daemon keeps to recently used spaces, so that a
// client's exec, push or pull needs no dial and no handshake of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apps/daemon/log/log.h"
#include "libs/base/error.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::daemon::sharing {

struct Deps {
  // A fresh, authenticated connection to the space.
  std::function<Result<std::unique_ptr<tunnel::SshConnection>>(const std::string& space_id)> dial;
  // An unused connection is closed after this long.
  std::chrono::milliseconds idle = std::chrono::minutes(10);
  // A connection quiet for longer proves it still answers before it lends
  // a channel: a link that died silently (no reset ever came) is dialled
  // again instead of holding up the command.
  std::chrono::milliseconds quiet = std::chrono::seconds(5);
  // How long that proof (opening a channel) may take.
  std::chrono::milliseconds answer = std::chrono::seconds(5);
  // A failed dial is the answer for this long, so that commands arriving
  // meanwhile connect by themselves at once instead of dialling again.
  std::chrono::milliseconds failed_dial = std::chrono::seconds(5);
  log::Logger* logger = &log::Discard();
};

class Connections {
 public:
  explicit Connections(Deps deps);
  ~Connections();  // closes every connection
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // A session channel on the space's connection for this account, dialled
  // when there is none or it died, and redialled once when the connection
  // turns out dead. The channel counts as a use until Release.
  Result<std::unique_ptr<tunnel::Channel>> Open(const std::string& account, const std::string& space_id,
                                                const tunnel::SessionOptions& opts);
  void Release(const std::string& account, const std::string& space_id);
  // Closes every connection (what waits on one fails) and refuses new
  // opens: the daemon is stopping.
  void Shutdown();

  // How many spaces have a live connection (for tests and status).
  size_t Live() const;

  // Closes what has been unused for the idle limit; the wait until the next
  // one is due, none when nothing waits. Whoever calls it (the sharing
  // socket's thread) calls it again when that passes or WakeFd is readable.
  std::optional<std::chrono::milliseconds> ReapIdle();
  // Readable when a release changed what ReapIdle would answer.
  int WakeFd() const { return wake_fd_; }

 private:
  struct Entry;
  Result<std::shared_ptr<Entry>> entry(const std::string& key, const std::string& space_id);
  Result<std::shared_ptr<tunnel::SshConnection>> connection(Entry& e, const tunnel::SshConnection* dead);
  std::unique_ptr<tunnel::Channel> takeSpare(Entry& e, const tunnel::SshConnection* conn,
                                             const tunnel::SessionOptions& opts);
  Result<std::unique_ptr<tunnel::Channel>> openAnswered(tunnel::SshConnection& conn, const tunnel::SessionOptions& opts);
  void refill(const std::shared_ptr<Entry>& e, const std::shared_ptr<tunnel::SshConnection>& conn);

  Deps deps_;
  mutable std::mutex mu_;  // guards entries_ and every Entry's fields but dial_mu
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // by account and space
  bool shut_ = false;
  int wake_fd_ = -1;
};

}  // namespace tarvale::daemon::sharing
