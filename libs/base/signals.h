// Termination signals taken as events while an object lives.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <thread>

namespace tarvale {

// Blocks the signals in the calling thread (and so in every thread it starts
// afterwards) and calls on_signal from a watcher thread for each one taken.
// Create it before starting the threads that must not die of the signal.
class SignalWatch {
 public:
  SignalWatch(std::initializer_list<int> signals, std::function<void(int)> on_signal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Stops watching and returns the first signal taken, 0 for none. A signal
  // that comes later acts as usual once the mask is restored.
  int Finish();

 private:
  void Watch();
  void Take();

  sigset_t set_, old_;
  int signal_fd_ = -1, quit_fd_ = -1;
  std::function<void(int)> on_signal_;
  std::atomic<int> first_{0};
  std::jthread watcher_;  // joined by Finish
};

}  // namespace tarvale
