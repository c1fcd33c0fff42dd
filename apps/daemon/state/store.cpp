/*
 * Holds the desired tunnels and mounts in memory and mirrors them to one JSON file. Load replaces
 * both lists from the file; the methods that change a list then write the whole file again through
 * save. One mutex covers the lists and the file, so changes reach the disk in the order they were
 * made.
 */
#include "apps/daemon/state/store.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"

namespace tarvale::daemon::state {
namespace {

// Absent and null both read as an empty string; another type throws, which Load turns into an
// error.
std::string text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be a string", nullptr);
  return it->get<std::string>();
}

// The list under key: absent and null are empty.
const nlohmann::json& list(const nlohmann::json& j, const char* key) {
  // Static because the function returns a reference, which must outlive the call.
  static const nlohmann::json empty = nlohmann::json::array();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return empty;
  if (!it->is_array()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be a list", nullptr);
  return *it;
}

}  // namespace

// Parses into local lists and moves them in only at the end, so a malformed entry halfway through
// leaves the current state as it was.
Result<void> Store::Load() {
  std::lock_guard lock(mu_);
  // Accepts at most 16 MiB (16 times 2^20 bytes).
  auto data = ReadFile(path_, 16u << 20);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return {};
    return Fail(data.error());
  }
  try {
    auto j = nlohmann::json::parse(*data);
    if (!j.is_object()) return Fail(Error("daemon state: not a JSON object"));
    std::vector<DesiredTunnel> tunnels;
    std::vector<DesiredMount> mounts;
    for (const auto& t : list(j, "tunnels")) {
      tunnels.push_back({text(t, "space_id"), text(t, "type"), text(t, "mapping")});
    }
    for (const auto& m : list(j, "mounts")) {
      mounts.push_back({text(m, "space_id"), text(m, "remote_path"), text(m, "local_path")});
    }
    tunnels_ = std::move(tunnels);
    mounts_ = std::move(mounts);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(std::string("daemon state: ") + e.what()));
  }
  return {};
}

// Callers change the lists first, so after a failed write memory keeps the change and the error is
// returned. The ordered JSON type keeps the keys in the order written here.
Result<void> Store::save() {
  nlohmann::ordered_json j = {{"tunnels", nlohmann::ordered_json::array()},
                              {"mounts", nlohmann::ordered_json::array()}};
  for (const auto& t : tunnels_) {
    j["tunnels"].push_back({{"space_id", t.SpaceID}, {"type", t.Type}, {"mapping", t.Mapping}});
  }
  for (const auto& m : mounts_) {
    j["mounts"].push_back({{"space_id", m.SpaceID}, {"remote_path", m.RemotePath}, {"local_path", m.LocalPath}});
  }
  if (auto r = MkdirAll(FileDir(path_), 0700); !r) return r;
  return WriteFileAtomic(path_, j.dump(2) + "\n", 0600);
}

Result<void> Store::AddTunnel(const std::string& space_id, const std::string& type, const std::string& mapping) {
  std::lock_guard lock(mu_);
  DesiredTunnel t{space_id, type, mapping};
  if (std::find(tunnels_.begin(), tunnels_.end(), t) != tunnels_.end()) return {};
  tunnels_.push_back(std::move(t));
  return save();
}

// Removing a tunnel that is not listed still writes the file and succeeds.
Result<void> Store::RemoveTunnel(const std::string& space_id, const std::string& type, const std::string& mapping) {
  std::lock_guard lock(mu_);
  std::erase(tunnels_, DesiredTunnel{space_id, type, mapping});
  return save();
}

Result<void> Store::AddMount(const std::string& space_id, const std::string& remote_path,
                             const std::string& local_path) {
  std::lock_guard lock(mu_);
  // The local path is not compared: adding the same space and remote path with another local path
  // succeeds but keeps the first one.
  for (const auto& m : mounts_) {
    if (m.SpaceID == space_id && m.RemotePath == remote_path) return {};
  }
  mounts_.push_back({space_id, remote_path, local_path});
  return save();
}

Result<void> Store::RemoveMount(const std::string& space_id, const std::string& remote_path) {
  std::lock_guard lock(mu_);
  std::erase_if(mounts_, [&](const auto& m) { return m.SpaceID == space_id && m.RemotePath == remote_path; });
  return save();
}

// Clears both lists before a single save, so the file never shows the space half removed.
Result<void> Store::RemoveSpace(const std::string& space_id) {
  std::lock_guard lock(mu_);
  std::erase_if(tunnels_, [&](const auto& t) { return t.SpaceID == space_id; });
  std::erase_if(mounts_, [&](const auto& m) { return m.SpaceID == space_id; });
  return save();
}

// Returns a copy, so a caller can walk it while calling methods that change the store.
std::vector<DesiredTunnel> Store::Tunnels() const {
  std::lock_guard lock(mu_);
  return tunnels_;
}

std::vector<DesiredMount> Store::Mounts() const {
  std::lock_guard lock(mu_);
  return mounts_;
}

}  // namespace tarvale::daemon::state
