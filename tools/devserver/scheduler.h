// The simulation clock: jobs that change the state at a later time (the steps
// of a provisioning, the output of a run). One thread runs them in due order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tarvale::devserver {

class Scheduler {
 public:
  using Job = std::function<void()>;
  // Jobs run with `mu` held; after each one, `after_job` runs (still under `mu`).
  Scheduler(std::mutex& mu, std::function<void()> after_job);
  ~Scheduler();  // stops and joins; pending jobs are dropped
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The caller holds `mu`.
  void After(std::chrono::milliseconds delay, Job job);
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  void Loop(std::stop_token stop);

  std::mutex& mu_;
  std::function<void()> after_job_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, Job> jobs_;  // guarded by mu_; equal times keep their order
  std::jthread thread_;                         // last: starts after the members above exist
};

}  // namespace tarvale::devserver
