// Ending a transfer early from another thread, and asking whether it was.
#pragma once

#include <mutex>
#include <vector>

namespace tarvale::transfer {

// Ends a transfer early from another thread (a signal watcher). The first Stop
// cancels it: the transfer ends on its error path, which removes its
// temporary files, and fails with ErrCanceled. A further Stop also cuts the
// transfer's channel, for a cleanup waiting on a server that no longer answers.
class Stopper {
 public:
  Stopper();
  ~Stopper();
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  void Stop();
  // Readable once stopped.
  int fd() const { return event_fd_; }

  // The channel a second Stop shuts down; -1 detaches it before it closes.
  void Attach(int channel_fd);
  // Further channels of the same transfer, each detached before it closes.
  void AttachExtra(int channel_fd);
  void DetachExtra(int channel_fd);

 private:
  int event_fd_;
  std::mutex mu_;
  int stops_ = 0;        // guarded by mu_
  int channel_fd_ = -1;  // guarded by mu_
  std::vector<int> extra_fds_;  // guarded by mu_
};

// Whether stop (which may be null) was stopped, and its fd (-1 for none).
bool Stopped(const Stopper* stop);
int CancelFd(const Stopper* stop);

// Lets a second Stop cut the channel, until the channel is gone.
class Attachment {
 public:
  Attachment(Stopper* stop, int fd) : stop_(stop) {
    if (stop_) stop_->Attach(fd);
  }
  ~Attachment() {
    if (stop_) stop_->Attach(-1);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  Stopper* stop_;
};

}  // namespace tarvale::transfer
