/*
 * Runs delayed jobs on one thread, which sleeps until the earliest entry of jobs_ falls due and
 * releases mu_ only while it waits.
 */
#include "tools/devserver/scheduler.h"

namespace tarvale::devserver {

Scheduler::Scheduler(std::mutex& mu, std::function<void()> after_job)
    : mu_(mu),
      after_job_(std::move(after_job)),
      thread_([this](std::stop_token st) { Loop(st); }) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Scheduler::After(std::chrono::milliseconds delay, Job job) {
  jobs_.emplace(Clock::now() + delay, std::move(job));
  cv_.notify_one();
}

void Scheduler::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (jobs_.empty()) {
      cv_.wait(lock, stop, [&] { return !jobs_.empty(); });
      continue;
    }
    auto due = jobs_.begin()->first;
    if (Clock::now() < due) {
      // Wake early when an earlier job arrives.
      cv_.wait_until(lock, stop, due, [&] { return jobs_.begin()->first < due; });
      continue;
    }
    // The job leaves the map before it runs, so it may call After, which takes no lock, and change
    // jobs_ meanwhile.
    Job job = std::move(jobs_.begin()->second);
    jobs_.erase(jobs_.begin());
    job();
    after_job_();
  }
}

}  // namespace tarvale::devserver
