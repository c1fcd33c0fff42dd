/*
 * Turns the first stop request into a readable eventfd and later ones into shutdowns of the
 * attached channels, with one mutex ordering requests against attaching and detaching.
 */
#include "apps/cli/transfer/stopper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tarvale::transfer {

bool Stopped(const Stopper* stop) {
  if (!stop) return false;
  pollfd p{stop->fd(), POLLIN, 0};
  // Zero timeout: asks without waiting, and leaves the event unread so that it stays readable.
  return ::poll(&p, 1, 0) > 0;
}

int CancelFd(const Stopper* stop) { return stop ? stop->fd() : -1; }

Stopper::Stopper() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Stopper::~Stopper() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void Stopper::Stop() {
  std::lock_guard lock(mu_);
  if (++stops_ == 1) {
    uint64_t one = 1;
    (void)!::write(event_fd_, &one, sizeof one);
  } else {
    if (channel_fd_ >= 0) ::shutdown(channel_fd_, SHUT_RDWR);
    for (int fd : extra_fds_) ::shutdown(fd, SHUT_RDWR);
  }
}

void Stopper::AttachExtra(int channel_fd) {
  std::lock_guard lock(mu_);
  extra_fds_.push_back(channel_fd);
  // A channel attached after the second Stop missed its shutdown, so it is cut here.
  if (stops_ > 1) ::shutdown(channel_fd, SHUT_RDWR);
}

void Stopper::DetachExtra(int channel_fd) {
  std::lock_guard lock(mu_);
  // Keeps a later Stop from shutting down an unrelated descriptor that reuses this number.
  std::erase(extra_fds_, channel_fd);
}

void Stopper::Attach(int channel_fd) {
  std::lock_guard lock(mu_);
  channel_fd_ = channel_fd;
  if (channel_fd_ >= 0 && stops_ > 1) ::shutdown(channel_fd_, SHUT_RDWR);
}

}  // namespace tarvale::transfer
