/*
 * Turns signals into callbacks: the constructor blocks them and opens a signalfd, which a watcher
 * thread polls next to an eventfd used for quitting. Finishing wakes and joins that thread, then
 * drains pending signals on the calling thread, so the callback can run on either.
 */
#include "libs/base/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tarvale {

SignalWatch::SignalWatch(std::initializer_list<int> signals, std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  sigemptyset(&set_);
  for (int s : signals) sigaddset(&set_, s);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  signal_fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  quit_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || quit_fd_ < 0) {
    // Unwatched, the signals end the program as they did before.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    return;
  }
  watcher_ = std::jthread([this] { Watch(); });
}

SignalWatch::~SignalWatch() {
  Finish();
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (quit_fd_ >= 0) ::close(quit_fd_);
  // The mask belongs to a thread, so the object has to be destroyed on the thread that created it.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int SignalWatch::Finish() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    (void)!::write(quit_fd_, &one, sizeof one);
    watcher_.join();
    Take();
  }
  // A repeated call finds no joinable thread and returns the same value.
  return first_;
}

void SignalWatch::Watch() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {quit_fd_, POLLIN, 0}};
  while (true) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents) Take();
  }
}

void SignalWatch::Take() {
  signalfd_siginfo info;
  while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    int sig = static_cast<int>(info.ssi_signo);
    int none = 0;
    // Succeeds only while first_ is 0, so later signals don't replace it.
    first_.compare_exchange_strong(none, sig);
    if (on_signal_) on_signal_(sig);
  }
}

}  // namespace tarvale
