// The tunnels and mounts created through the routes, kept in
// ~/.tarvale/daemon-state.json so that a restarted daemon brings them back.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "libs/base/error.h"

namespace tarvale::daemon::state {

struct DesiredTunnel {
  std::string SpaceID, Type, Mapping;
  bool operator==(const DesiredTunnel&) const = default;
};

struct DesiredMount {
  std::string SpaceID, RemotePath, LocalPath;
};

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // A missing file is an empty state; null lists count as empty.
  Result<void> Load();
  Result<void> AddTunnel(const std::string& space_id, const std::string& type, const std::string& mapping);
  Result<void> RemoveTunnel(const std::string& space_id, const std::string& type, const std::string& mapping);
  // Mounts are identified by space and remote path.
  Result<void> AddMount(const std::string& space_id, const std::string& remote_path, const std::string& local_path);
  Result<void> RemoveMount(const std::string& space_id, const std::string& remote_path);
  Result<void> RemoveSpace(const std::string& space_id);
  std::vector<DesiredTunnel> Tunnels() const;
  std::vector<DesiredMount> Mounts() const;

 private:
  Result<void> save();  // with mu_ held

  const std::string path_;
  mutable std::mutex mu_;  // guards tunnels_, mounts_ and the file
  std::vector<DesiredTunnel> tunnels_;
  std::vector<DesiredMount> mounts_;
};

}  // namespace tarvale::daemon::state
