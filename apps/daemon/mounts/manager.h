// The daemon's sshfs mounts: sshfs talks SSH to the space's own server
// (port 22222 inside it) through a loopback relay that carries each of its
// connections over a gateway connection of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/daemon/events/broker.h"
#include "apps/daemon/events/table.h"
#include "apps/daemon/log/log.h"
#include "apps/daemon/tunnels/manager.h"
#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/task_set.h"
#include "libs/sdk/daemon.h"

namespace tarvale::daemon::mounts {

using MountEntry = sdk::daemon::MountEntry;

// sshfs on the executable search path.
Result<void> CheckDeps();

struct Deps {
  std::function<Result<tunnels::Gateway>(const std::string& space_id)> connect;
  // The space's slug, for the automatic mount point; empty when unknown.
  std::function<std::string(const std::string& space_id)> slug;
  std::function<bool()> insecure = [] { return false; };
  // How a connection dials: the daemon's threads and a key made ahead;
  // unset, a thread of its own and a key made as it dials.
  std::function<tunnel::DialOptions()> dial_options;
  std::string mounts_dir;  // ~/.tarvale/mounts
  // The tarvale key (made when missing), offered to sshfs so that a user
  // without a key of their own can mount.
  std::function<Result<std::string>()> identity_file;
  events::Broker* broker = &events::Nobody();
  log::Logger* logger = &log::Discard();
};

class Manager {
 public:
  explicit Manager(Deps deps);
  ~Manager();  // unmounts every mount and waits for its tasks

  Result<MountEntry> Create(const Context& ctx, const std::string& space_id, const std::string& remote_path,
                            const std::string& local_path);
  Result<void> Delete(const std::string& id);
  std::vector<MountEntry> List() const;
  std::optional<MountEntry> Get(const std::string& id) const;
  void CancelForSpace(const std::string& space_id);

 private:
  struct Mount;
  Result<std::shared_ptr<Mount>> prepare(const std::string& space_id, const std::string& remote_path,
                                         const std::string& local_path);
  void run(const std::shared_ptr<Mount>& m, int relay_fd);
  void superviseSshfs(const std::shared_ptr<Mount>& m, pid_t pid, const MountEntry& e);
  void proxyAccept(const std::shared_ptr<Mount>& m, int relay_fd);
  void proxyConn(const std::string& space_id, int client_fd);
  void stop(Mount& m);  // fusermount -u, then the sshfs group killed

  Deps deps_;
  events::Table<MountEntry, Mount> table_;
  TaskSet tasks_;  // last: joined first
};

}  // namespace tarvale::daemon::mounts
