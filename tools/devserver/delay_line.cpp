// Each direction is a lane: a reader stamps every chunk with the time it is
// due and queues it, a writer sends the head once it is due. Only the head's
// time is ever waited for, so chunks read meanwhile follow right behind it.
#include "tools/devserver/delay_line.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tarvale::devserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;
// Bounds one direction when its destination is slower than its source; far
// more than a fast link carries within one delay.
constexpr size_t kMaxQueued = 32 << 20;
// How long a closing line waits for its last bytes to be taken.
constexpr auto kFlushGrace = std::chrono::seconds(1);

// Blocks until fd is ready, in case someone made it non-blocking; a shutdown
// ends the wait too.
void AwaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  poll(&p, 1, -1);
}

bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      AwaitReady(fd, POLLOUT);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

class DelayLine::Lane {
 public:
  Lane(int from, int to, std::chrono::milliseconds delay)
      : from_(from),
        to_(to),
        delay_(delay),
        reader_(&Lane::Read, this),
        writer_(&Lane::Write, this) {}

  // Whether the writer passed the end on (or gave up) before the deadline.
  bool WaitDone(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return done_cv_.wait_until(lock, deadline, [this] { return done_; });
  }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };

  void Read() {
    char buf[kChunk];
    while (true) {
      ssize_t n = read(from_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        AwaitReady(from_, POLLIN);
        continue;
      }
      Clock::time_point due = Clock::now() + delay_;
      std::unique_lock lock(mu_);
      if (n <= 0) {
        ended_ = true;
        end_due_ = due;  // an end travels as late as the bytes before it
        data_cv_.notify_one();
        return;
      }
      space_cv_.wait(lock, [this] { return broken_ || queued_ < kMaxQueued; });
      if (broken_) return;
      queue_.push_back({due, std::string(buf, static_cast<size_t>(n))});
      queued_ += static_cast<size_t>(n);
      // The writer waits for the head's time, which this chunk does not change.
      if (queue_.size() == 1) data_cv_.notify_one();
    }
  }

  void Write() {
    std::unique_lock lock(mu_);
    while (true) {
      data_cv_.wait(lock, [this] { return ended_ || !queue_.empty(); });
      Clock::time_point due = queue_.empty() ? end_due_ : queue_.front().due;
      if (Clock::now() < due) {
        data_cv_.wait_until(lock, due);
        continue;
      }
      if (queue_.empty()) break;
      std::string bytes = std::move(queue_.front().bytes);
      queue_.pop_front();
      queued_ -= bytes.size();
      space_cv_.notify_one();
      lock.unlock();
      bool sent = SendAll(to_, bytes);
      lock.lock();
      if (!sent) {
        broken_ = true;
        space_cv_.notify_one();
        shutdown(from_, SHUT_RD);  // wakes a reader blocked on its source
        break;
      }
    }
    if (!broken_) shutdown(to_, SHUT_WR);
    done_ = true;
    done_cv_.notify_all();
  }

  const int from_, to_;
  const std::chrono::milliseconds delay_;
  std::mutex mu_;                     // guards queue_ and the fields after it, but the threads
  std::condition_variable data_cv_;   // the writer: a first chunk, or the end
  std::condition_variable space_cv_;  // the reader: room in the queue
  std::condition_variable done_cv_;
  std::deque<Chunk> queue_;
  size_t queued_ = 0;             // bytes in queue_
  bool ended_ = false;            // the source has ended: nothing more is queued
  Clock::time_point end_due_;     // when the end is passed on
  bool broken_ = false;           // the destination failed: the reader stops
  bool done_ = false;             // the writer has finished
  std::jthread reader_, writer_;  // last: joined before the members above go
};

Result<std::unique_ptr<DelayLine>> DelayLine::Start(int outer, std::chrono::milliseconds delay) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Fail(Errorf("socketpair: {}", std::strerror(errno)));
  }
  return std::unique_ptr<DelayLine>(new DelayLine(outer, sv[0], sv[1], delay));
}

DelayLine::DelayLine(int outer, int near, int inner, std::chrono::milliseconds delay)
    : delay_(delay),
      outer_(outer),
      near_(near),
      inner_(inner),
      up_(std::make_unique<Lane>(outer, near, delay)),
      down_(std::make_unique<Lane>(near, outer, delay)) {}

DelayLine::~DelayLine() {
  shutdown(inner_, SHUT_RDWR);
  // The inner side's last words still go out, unless the outer one stopped taking them.
  if (!down_->WaitDone(Clock::now() + delay_ + kFlushGrace)) shutdown(outer_, SHUT_RDWR);
  down_.reset();
  // The outer peer may never close: stop listening to it.
  shutdown(outer_, SHUT_RD);
  up_.reset();
  close(near_);
  close(inner_);
}

}  // namespace tarvale::devserver
