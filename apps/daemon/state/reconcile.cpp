/*
 * Works in two passes over the store: the first drops spaces, the second compares stored records
 * with running ones by a joined string key and creates the missing ones. A failed creation is only
 * logged and its record stays stored, so the next call tries again.
 */
#include "apps/daemon/state/reconcile.h"

#include <map>
#include <set>

#include "apps/daemon/apiclient/client.h"

namespace tarvale::daemon::state {

void reconcile(const Context& root, const ReconcileDeps& d) {
  auto desired = d.store->Tunnels();
  // A set, so a space with several tunnels and mounts is looked up once.
  std::set<std::string> spaces;
  for (const auto& t : desired) spaces.insert(t.SpaceID);
  for (const auto& m : d.store->Mounts()) spaces.insert(m.SpaceID);

  for (const auto& id : spaces) {
    auto r = d.get_space(id);
    // A network failure says nothing about the space: only "not found" drops it.
    if (r || !Is(r.error(), apiclient::ErrSpaceNotFound)) continue;
    d.logger->Info("reconcile: space gone from API, dropping desired-state", {{"space", id}});
    d.tunnels->CancelForSpace(id);
    if (d.mounts) d.mounts->CancelForSpace(id);
    (void)d.store->RemoveSpace(id);
  }

  std::set<std::string> running;
  // The id is left out because each Create draws a new one. Tunnels waiting to redial are listed
  // too, so they are not created twice.
  for (const auto& t : d.tunnels->List()) running.insert(t.SpaceID + "/" + t.Type + "/" + t.Mapping);
  // Read afresh: desired still holds the tunnels of spaces dropped above.
  for (const auto& t : d.store->Tunnels()) {
    if (running.contains(t.SpaceID + "/" + t.Type + "/" + t.Mapping)) continue;
    if (auto r = d.tunnels->Create(root, t.SpaceID, t.Type, t.Mapping); !r) {
      d.logger->Warn("reconcile: could not restore tunnel",
                     {{"space", t.SpaceID}, {"mapping", t.Mapping}, {"err", r.error().Message()}});
    }
  }
  if (!d.mounts) return;
  std::set<std::string> mounted;
  // The local path is not compared, as the store identifies mounts without it.
  for (const auto& m : d.mounts->List()) mounted.insert(m.SpaceID + "/" + m.RemotePath);
  for (const auto& m : d.store->Mounts()) {
    if (mounted.contains(m.SpaceID + "/" + m.RemotePath)) continue;
    if (auto r = d.mounts->Create(root, m.SpaceID, m.RemotePath, m.LocalPath); !r) {
      d.logger->Warn("reconcile: could not restore mount",
                     {{"space", m.SpaceID}, {"remote", m.RemotePath}, {"err", r.error().Message()}});
    }
  }
}

}  // namespace tarvale::daemon::state
