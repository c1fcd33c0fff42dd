/*
 * Chains timer and worker pool: each firing submits one run, which re-arms the timer, so runs
 * never overlap.
 */
#include "libs/net/pool_task.h"

namespace tarvale::net {

PoolTask::PoolTask(EventLoop& loop, WorkerPool& workers, std::function<std::chrono::milliseconds()> run)
    : state_(std::make_shared<State>()) {
  state_->run = std::move(run);
  // Weak, because the state owns the timer and a strong reference would form a cycle.
  std::weak_ptr<State> weak = state_;
  state_->timer = loop.NewTimer([weak, &workers] {
    workers.Submit([weak] {
      auto s = weak.lock();
      if (!s || s->stopped) return;
      auto next = s->run();
      if (!s->stopped) s->timer->Arm(next);
    });
  });
}

PoolTask::~PoolTask() { state_->stopped = true; }

void PoolTask::Start(std::chrono::milliseconds first) { state_->timer->Arm(first); }

}  // namespace tarvale::net
