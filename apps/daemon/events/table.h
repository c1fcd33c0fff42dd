// The table of a manager's entries (tunnels, mounts) behind one lock, with
// every change others may see announced on the broker: "<kind>.added" and
// "<kind>.status" carry the entry's record, "<kind>.removed" its ID.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "apps/daemon/events/broker.h"
#include "apps/daemon/events/wire.h"

namespace tarvale::daemon::events {

// Item: a manager's own state of one entry, holding the entry's Record
// (with an ID and a Status) as `entry`, which the table's lock guards.
template <typename Record, typename Item>
class Table {
 public:
  Table(std::string kind, Broker& broker) : kind_(std::move(kind)), broker_(broker) {}

  // Lists and announces the item; its record as added.
  Record Add(std::shared_ptr<Item> item) {
    Record snapshot;
    {
      std::unique_lock lock(mu_);
      snapshot = item->entry;
      items_[snapshot.ID] = std::move(item);
    }
    broker_.Publish(kind_ + ".added", Text(snapshot));
    return snapshot;
  }

  // Nothing happens to an entry no longer listed.
  void SetStatus(const std::string& id, const std::string& status) {
    Record snapshot;
    {
      std::unique_lock lock(mu_);
      auto it = items_.find(id);
      if (it == items_.end()) return;
      it->second->entry.Status = status;
      snapshot = it->second->entry;
    }
    broker_.Publish(kind_ + ".status", Text(snapshot));
  }

  // Unlists the item without a word, for an owner that stops it before
  // it says so (AnnounceRemoved); null when it is not listed.
  std::shared_ptr<Item> Take(const std::string& id) {
    std::unique_lock lock(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return nullptr;
    auto item = std::move(it->second);
    items_.erase(it);
    return item;
  }
  std::map<std::string, std::shared_ptr<Item>> TakeAll() {
    std::unique_lock lock(mu_);
    return std::exchange(items_, {});
  }
  void AnnounceRemoved(const std::string& id) { broker_.Publish(kind_ + ".removed", Text(sdk::daemon::RemovedEvent{id})); }
  // Take and AnnounceRemoved at once; false when it was not listed.
  bool Evict(const std::string& id) {
    if (!Take(id)) return false;
    AnnounceRemoved(id);
    return true;
  }

  std::vector<Record> List() const {
    std::shared_lock lock(mu_);
    std::vector<Record> out;
    for (const auto& [id, item] : items_) out.push_back(item->entry);
    return out;
  }
  std::optional<Record> Get(const std::string& id) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    return it->second->entry;
  }
  // The record of an item, listed or not.
  Record Snapshot(const Item& item) const {
    std::shared_lock lock(mu_);
    return item.entry;
  }
  // fn(Item&) for every listed item, with the lock held: fn must not call
  // back into the table.
  template <typename Fn>
  void ForEach(Fn fn) {
    std::unique_lock lock(mu_);
    for (auto& [id, item] : items_) fn(*item);
  }

 private:
  const std::string kind_;
  Broker& broker_;
  mutable std::shared_mutex mu_;  // guards items_ and each item's entry
  std::map<std::string, std::shared_ptr<Item>> items_;
};

}  // namespace tarvale::daemon::events
