// The client's view of its background daemon: HTTP over its Unix socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/sdk/daemon.h"

namespace tarvale::daemonclient {

using Status = sdk::daemon::Status;

// The default socket: ~/.tarvale/daemon.sock, or $TARVALE_DAEMON_SOCK.
std::string DefaultSocketPath();

class Client {
 public:
  // Bound to the default socket.
  Client();
  explicit Client(std::string socket_path);
  virtual ~Client();
  const std::string& SocketPath() const;

  // Transport failures (no socket, refused, 2 s to connect, 5 s in all) are
  // returned as they are; a reply other than success carries the daemon's
  // error text, or "daemon: unexpected status %d for %s".
  virtual Result<Status> GetStatus();
  bool IsRunning() { return GetStatus().has_value(); }
  virtual Result<std::vector<sdk::daemon::TrackedSession>> ListSessions();
  virtual Result<std::vector<sdk::daemon::TunnelEntry>> ListTunnels();
  virtual Result<std::vector<sdk::daemon::MountEntry>> ListMounts();
  virtual Result<void> Reload();
  virtual Result<sdk::daemon::SSHConfigStatus> SSHConfigStatus();
  virtual Result<void> SSHConfigRefresh();
  virtual Result<void> SSHConfigInstall();
  virtual Result<void> SSHConfigUninstall();
  // POST and DELETE /sessions/{id}/track; DELETE /tunnels/{id}.
  virtual Result<void> TrackSession(const std::string& space_id, bool auto_forward);
  virtual Result<void> UntrackSession(const std::string& space_id);
  virtual Result<sdk::daemon::TunnelRecord> CreateTunnel(const sdk::daemon::CreateTunnelRequest& request);
  virtual Result<void> DeleteTunnel(const std::string& tunnel_id);
  // A key from the daemon's pool of ready ones (OpenSSH private key text),
  // for one connection to a space. Asked with a short time-out: a daemon
  // that does not answer at once is not waited for.
  virtual Result<std::string> TakeKey();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvale::daemonclient
