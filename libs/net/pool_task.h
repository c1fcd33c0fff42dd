// Periodic work that blocks (service requests, child processes): a loop
// timer fires, the work runs on a worker and says when it wants to run next.
// Nothing sleeps in between, and no thread belongs to the task.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "libs/base/workers.h"
#include "libs/net/event_server.h"

namespace tarvale::net {

class PoolTask {
 public:
  // run returns the delay before its next run. The loop and the pool must
  // outlive the task; a run in progress when the task goes finishes, and
  // whatever it uses must stay valid until then (capture shared state).
  PoolTask(EventLoop& loop, WorkerPool& workers, std::function<std::chrono::milliseconds()> run);
  ~PoolTask();
  PoolTask(const PoolTask&) = delete;
  PoolTask& operator=(const PoolTask&) = delete;

  void Start(std::chrono::milliseconds first);

 private:
  struct State {
    std::function<std::chrono::milliseconds()> run;
    std::unique_ptr<EventLoop::Timer> timer;
    std::atomic<bool> stopped{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarvale::net
