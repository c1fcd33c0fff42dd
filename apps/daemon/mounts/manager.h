// The daemon's sshfs mounts: sshfs talks SSH to the space's own server
// (port 22222 inside it) through a loopback relay that carries each of its
// connections over a gateway connection of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "apps/daemon/events/broker.h"
#include "apps/daemon/log/log.h"
#include "apps/daemon/tunnels/manager.h"
#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/task_set.h"

namespace tarvale::daemon::mounts {

struct MountEntry {
  std::string ID, SpaceID, SpaceSlug, RemotePath, LocalPath;
  std::string Status;  // "mounting", "mounted", "error"
};

std::string EntryJSON(const MountEntry& m);

// sshfs on the executable search path.
Result<void> CheckDeps();

struct Deps {
  std::function<Result<tunnels::Gateway>(const std::string& space_id)> connect;
  // The space's slug, for the automatic mount point; empty when unknown.
  std::function<std::string(const std::string& space_id)> slug;
  std::function<bool()> insecure = [] { return false; };
  std::string mounts_dir;  // ~/.tarvale/mounts
  // sshfs's "-o IdentityFile=…" value for the tarvale key (made when
  // missing), so that a user without a key of their own can mount.
  std::function<Result<std::string>()> identity_option;
  events::Broker* broker = nullptr;
  log::Logger* logger = nullptr;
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
  void run(const std::shared_ptr<Mount>& m, int relay_fd);
  void proxyAccept(const std::shared_ptr<Mount>& m, int relay_fd);
  void proxyConn(const std::string& space_id, int client_fd);
  void setStatus(const std::string& id, const std::string& status);
  void publish(const char* type, const MountEntry& e);
  void stop(Mount& m);  // fusermount -u, then the sshfs group killed

  Deps deps_;
  mutable std::shared_mutex mu_;  // guards mounts_ and each entry's Status
  std::map<std::string, std::shared_ptr<Mount>> mounts_;
  TaskSet tasks_;  // last: joined first
};

// The automatic mount point's name: the slug when it is a plain name, else
// the first eight characters of the space ID when those are, else "session".
std::string mountName(const std::string& slug, const std::string& space_id);

}  // namespace tarvale::daemon::mounts
