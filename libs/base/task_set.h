// Threads for work that blocks for its whole life (a tunnel's forwarding run,
// a mount's sshfs): each joined once it has finished (reaped when the next
// one starts) or when the set goes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvale {

class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() { JoinAll(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void Spawn(std::function<void()> fn) {
    auto item = std::make_unique<Item>();
    Item* raw = item.get();
    std::vector<std::unique_ptr<Item>> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = items_.begin(); it != items_.end();) {
        if ((*it)->done) {
          finished.push_back(std::move(*it));
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
      item->thread = std::thread([raw, fn = std::move(fn)] {
        fn();
        raw->done = true;
      });
      items_.push_back(std::move(item));
    }
    for (auto& f : finished) f->thread.join();
  }

  // Waits for every task; their work must be ending (cancel it first).
  void JoinAll() {
    std::vector<std::unique_ptr<Item>> items;
    {
      std::lock_guard lock(mu_);
      items.swap(items_);
    }
    for (auto& i : items) i->thread.join();
  }

 private:
  struct Item {
    std::atomic<bool> done{false};
    std::thread thread;
  };
  std::mutex mu_;  // guards items_
  std::vector<std::unique_ptr<Item>> items_;
};

}  // namespace tarvale
