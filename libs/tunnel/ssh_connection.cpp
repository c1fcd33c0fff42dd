// The connection thread. libssh is not thread-safe, so one thread owns the
// session and every channel (its own, or a pool's that runs other connections
// between this one's rounds); other threads post closures to it through a
// queue and an eventfd. libssh callbacks only record flags; fds are
// registered, channels opened, closed and freed between polls.
#include "libs/tunnel/ssh_connection_core.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "libs/base/atomic_file.h"

namespace tarvale::tunnel {
namespace {

using Phase = Channel::State::Phase;

// The most taken from a local socket by one recv. PumpUp reads again only once that is sent, so a
// channel holds at most this much upload.
constexpr size_t kUpChunk = 64 * 1024;
// Reading with a large count makes libssh open the receive window that far,
// which is what keeps a download fast at tens of milliseconds of latency.
// The window only opens while the local side takes what came.
constexpr uint32_t kReadCount = 4 * 1024 * 1024;

Error SessionError(ssh_session s, const char* fallback) {
  const char* text = ssh_get_error(s);
  return Error(text && *text ? text : fallback);
}

// Reads the flags first so that those already set on the descriptor survive.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes what the socket takes now: the count sent, or -1 when the reader is gone.
ssize_t SendSome(int fd, const char* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a vanished reader into an EPIPE result instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      // The bytes sent earlier in this call go uncounted, which is fine because callers drop the
      // rest of the stream on -1.
      return -1;
    }
  }
  return static_cast<ssize_t>(sent);
}

// Downstreams: the data stream, then standard error.
constexpr int kStreams = 2;
// Also the is_stderr argument of libssh's read: PumpDown passes the stream index straight through,
// so the two streams must stay 0 and 1.
constexpr int kStderr = 1;

// Merged standard error has no descriptor of its own (err_fd is -1) and so lands on the main
// socket.
int OutFd(const Channel::State& c, int stream) {
  return stream == kStderr && c.err_fd >= 0 ? c.err_fd : c.fd;
}

void ReaderGone(Channel::State& c, int stream) {
  auto& st = c.down[stream];
  st.pending.clear();
  // Standard error nobody reads is dropped from now on; without a reader
  // for the main stream the channel has no purpose left.
  if (stream == kStderr) {
    st.discard = true;
  } else {
    st.done = true;
    // A forwarded socket may have stopped reading and still be sending, so a forward stays open
    // until its upload has ended too.
    if (!c.forward) c.close_requested = true;
  }
}

// Hands pending bytes to their readers; true once nothing is pending.
bool FlushDown(Channel::State& c, bool& progress) {
  // Stays true for a stream whose reader vanished, because ReaderGone emptied its pending bytes.
  // With 100 bytes pending and 60 taken, 40 stay and the result is false, which stops PumpDown
  // from reading more.
  bool all = true;
  for (int s = 0; s < kStreams; ++s) {
    auto& st = c.down[s];
    if (st.pending.empty()) continue;
    ssize_t sent = SendSome(OutFd(c, s), st.pending.data(), st.pending.size());
    if (sent < 0) {
      ReaderGone(c, s);
      continue;
    }
    if (sent > 0) progress = true;
    st.pending.erase(0, static_cast<size_t>(sent));
    all &= st.pending.empty();
  }
  return all;
}

}  // namespace

void FreeSession(ssh_session s) {
  // Taken first: the disconnect forgets the fd without closing it.
  socket_t fd = ssh_get_fd(s);
  ssh_disconnect(s);
  ssh_free(s);
  if (fd != SSH_INVALID_SOCKET) ::close(fd);
}

// ---------------------------------------------------------------------------
// Core: construction, the posting interface and the loop.

SshConnection::Core::Core(ssh_session session, std::shared_ptr<void> transport)
    : session_(session), transport_(std::move(transport)) {}

SshConnection::Core::~Core() {
  Stop();
  if (event_) {
    // libssh frees an fd's watcher only when the fd is removed.
    if (wake_fd_ >= 0 && !worker_) ssh_event_remove_fd(event_, wake_fd_);
    ssh_event_free(event_);
  }
  if (session_) FreeSession(session_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (closed_fd_ >= 0) ::close(closed_fd_);
  transport_.reset();
}

Result<void> SshConnection::Core::Start(SshThreads* pool) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  closed_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0 || closed_fd_ < 0) return Fail(Errorf("eventfd: {}", ErrnoText(errno)));
  event_ = ssh_event_new();
  if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK) {
    return Fail(Error("ssh event loop: cannot watch the session"));
  }
  ssh_set_blocking(session_, 0);
  if (pool) {
    // The pool thread polls the wake-up fd itself, with the session's.
    SshWorker& worker = pool->impl().Pick();
    worker_ = &worker;
    scratch_ = worker.scratch();
    worker.Add(shared_from_this());
    return {};
  }
  ssh_event_add_fd(
      event_, wake_fd_, POLLIN, [](socket_t, int, void*) -> int { return 0; }, nullptr);
  own_scratch_.reset(new char[kReadCount]);
  scratch_ = own_scratch_.get();
  thread_ = std::jthread([this] { Loop(); });
  return {};
}

void SshConnection::Core::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
  }
  Wake();
  if (worker_) {
    // A pool thread that waited here could be the one that has to end it.
    if (SshWorker::OnPoolThread()) return;
    std::unique_lock lock(mu_);
    finished_cv_.wait(lock, [this] { return finished_; });
    return;
  }
  if (thread_.joinable()) thread_.join();
}

// Wake-ups add up in the eventfd's counter, so several before one poll cost a single round. The
// write's result can be ignored: it fails with EAGAIN only when the counter is full, and then the
// descriptor is readable anyway.
void SshConnection::Core::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// A closure accepted here runs exactly once, in a normal round or in the final drain. That holds
// because loop_ended_ is tested under the same lock under which Loop sets it and takes the last of
// the queue. After false, the caller has to clean up itself.
bool SshConnection::Core::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (loop_ended_) return false;
    queue_.push_back(std::move(fn));
  }
  Wake();
  return true;
}

// Hands a request to the loop thread, which repeats its step until it is settled. The complete
// callback is called on every path: by RunOps, by MarkDead, by the closure when the connection is
// already dead, or on the caller's thread when Post refuses.
void SshConnection::Core::Submit(Op op) {
  auto shared = std::make_shared<Op>(std::move(op));
  bool posted = Post([this, shared] {
    if (dead_) {
      shared->complete(Fail(err_));
      return;
    }
    ops_.push_back(std::move(*shared));
  });
  if (!posted) shared->complete(Fail(Err()));
}

// Blocks until the loop thread has settled the request, so it must not be called on that thread,
// which would wait for itself. An operation's done callback runs before the future is set, so the
// caller sees its effects.
Result<void> SshConnection::Core::Call(std::function<int()> step, std::function<void(int)> done,
                                       bool global) {
  // Shared because std::function needs a copyable closure and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Result<void>>>();
  auto future = promise->get_future();
  Submit(Op{std::move(step), std::move(done),
            [promise](Result<void> r) { promise->set_value(std::move(r)); }, global});
  return future.get();
}

bool SshConnection::Core::Alive() const {
  std::lock_guard lock(mu_);
  return !loop_ended_ && err_public_.Empty();
}

// Reads err_public_, the copy guarded by the lock; err_ itself belongs to the loop thread.
Error SshConnection::Core::Err() const {
  std::lock_guard lock(mu_);
  if (!err_public_.Empty()) return err_public_;
  if (loop_ended_) return Error("ssh connection closed");
  return Error();
}

void SshConnection::Core::Loop() {
  // Signals belong to the program's other threads.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  while (Work()) Polled(ssh_event_dopoll(event_, progress_ ? 0 : 1000));
  End();
}

bool SshConnection::Core::Turn() {
  // What the pool's poll found is taken in first; the first round only
  // starts the loop.
  if (turned_) Polled(ssh_event_dopoll(event_, 0));
  turned_ = true;
  if (Work()) return true;
  End();
  return false;
}

void SshConnection::Core::Wants(std::vector<pollfd>& fds) const {
  fds.push_back({wake_fd_, POLLIN, 0});
  // libssh asks for POLLOUT while its output waits for room on the socket.
  short session = POLLIN;
  if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) session |= POLLOUT;
  fds.push_back({ssh_get_fd(session_), session, 0});
  for (const auto& [fd, reg] : registered_) fds.push_back({fd, reg.events, 0});
}

// One round between polls; false once the loop is to end.
bool SshConnection::Core::Work() {
  // Drained before the queue is taken: a post after this point leaves its
  // wake-up for the next poll.
  uint64_t drained;
  (void)!::read(wake_fd_, &drained, sizeof drained);
  std::deque<std::function<void()>> work;
  bool stop;
  {
    std::lock_guard lock(mu_);
    work.swap(queue_);
    stop = stop_requested_;
  }
  for (auto& fn : work) fn();
  if (stop) return false;
  RunOps();
  poked_ = false;
  bool progress = false;
  for (auto& c : chans_) progress |= Pump(*c);
  if (!remote_listeners_.empty()) AcceptForwards();
  // Something libssh took in after its channel was pumped is not on the
  // socket any more: the poll must not wait for it.
  progress |= poked_;
  Reap();
  if (dead_) return false;
  SyncFds();
  progress_ = progress;
  return true;
}

void SshConnection::Core::Polled(int rc) {
  if (rc == SSH_ERROR || !ssh_is_connected(session_)) {
    MarkDead(SessionError(session_, "ssh connection closed"));
  }
}

void SshConnection::Core::End() {
  if (!dead_) MarkDead(Error("ssh connection closed"));
  // Nothing more runs on this thread: what is still queued fails.
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard lock(mu_);
    loop_ended_ = true;
    rest.swap(queue_);
  }
  for (auto& fn : rest) fn();
  remote_listeners_.clear();
  for (auto& c : chans_) Free(*c);
  chans_.clear();
  if (!worker_) {
    for (auto& [fd, ev] : registered_) ssh_event_remove_fd(event_, fd);
  }
  registered_.clear();
  if (worker_) {
    // The pool may hold the last reference and let go of it after Stop has
    // returned: the session and its transport go now, while the caller's fd
    // is certainly still open.
    ssh_event_free(event_);
    event_ = nullptr;
    FreeSession(session_);
    session_ = nullptr;
    transport_.reset();
  }
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

// Ends everything that depends on the session, on the loop thread. dead_ is set first so that
// Finish sends no close over a connection that is gone.
void SshConnection::Core::MarkDead(Error err) {
  dead_ = true;
  err_ = err;
  // Readable before Alive() turns false: whoever saw the one sees the other.
  uint64_t one = 1;
  (void)!::write(closed_fd_, &one, sizeof one);
  {
    std::lock_guard lock(mu_);
    err_public_ = err;
  }
  // The done callbacks are skipped; any channels these requests had created are in chans_ and get
  // finished below.
  for (auto& op : ops_) op.complete(Fail(err));
  ops_.clear();
  for (auto& c : chans_) Finish(*c, err);
}

// Advances every pending request by one step. libssh keeps the state of one global request per
// session, so these go one at a time in order: if the first of two returns SSH_AGAIN, the second
// waits, while channel requests behind them still get their step.
void SshConnection::Core::RunOps() {
  bool global_busy = false;
  for (size_t i = 0; i < ops_.size();) {
    if (ops_[i].global && global_busy) {
      ++i;
      continue;
    }
    int rc = ops_[i].step();
    if (rc == SSH_AGAIN) {
      global_busy |= ops_[i].global;
      ++i;
      continue;
    }
    // Taken out of the list before its callbacks run. A callback that submits another request goes
    // through the queue, so ops_ does not change under this loop.
    Op op = std::move(ops_[i]);
    ops_.erase(ops_.begin() + static_cast<long>(i));
    // Must precede complete, which can wake a caller that expects the channel's phase or the
    // listener to be in place.
    if (op.done) op.done(rc);
    if (rc == SSH_OK) {
      op.complete({});
    } else {
      op.complete(Fail(SessionError(session_, "ssh request failed")));
    }
  }
}

// ---------------------------------------------------------------------------
// Channels on the loop thread.

std::shared_ptr<Channel::State> SshConnection::Core::NewChannel(int fd, int err_fd, bool forward) {
  ssh_channel ch = ssh_channel_new(session_);
  // Nothing has been adopted then, so the descriptors still belong to the caller.
  if (!ch) return nullptr;
  return Adopt(ch, fd, err_fd, forward);
}

std::shared_ptr<Channel::State> SshConnection::Core::Adopt(ssh_channel ch, int fd, int err_fd,
                                                           bool forward) {
  auto c = std::make_shared<Channel::State>();
  // The state keeps the core alive while chans_ keeps the state alive. Erasing the channel, in
  // Reap or at the loop's end, breaks that cycle.
  c->core = shared_from_this();
  c->ch = ch;
  c->fd = fd;
  c->err_fd = err_fd;
  c->forward = forward;
  c->down[kStderr].done = forward;  // forwards have no standard error
  ssh_callbacks_init(&c->cb);
  // A bare pointer, valid because Free removes the callbacks before the loop gives up its
  // reference to the state.
  c->cb.userdata = c.get();
  c->cb.channel_data_function = [](ssh_session, ssh_channel, void*, uint32_t, int, void* u) -> int {
    static_cast<Channel::State*>(u)->core->Poke();
    return 0;  // left in the channel's buffer for the pump
  };
  c->cb.channel_eof_function = [](ssh_session, ssh_channel, void* u) {
    auto* c = static_cast<Channel::State*>(u);
    c->remote_eof = true;
    c->core->Poke();
  };
  c->cb.channel_close_function = [](ssh_session, ssh_channel, void* u) {
    auto* c = static_cast<Channel::State*>(u);
    c->remote_closed = true;
    c->core->Poke();
  };
  c->cb.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* u) {
    static_cast<Channel::State*>(u)->exit.status = status;
  };
  c->cb.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* signal, int,
                                          const char*, const char*, void* u) {
    static_cast<Channel::State*>(u)->exit.signal = signal ? signal : "";
  };
  ssh_set_channel_callbacks(ch, &c->cb);
  chans_.push_back(c);
  return c;
}

// Moves what can move now between the channel and its fds; true if anything did.
bool SshConnection::Core::Pump(Channel::State& c) {
  if (c.Finished()) return false;
  // Until a command runs or a socket is attached nothing is moved: arriving bytes wait in libssh's
  // buffer, and only a close from either side matters.
  if (c.phase != Phase::kStarted) {
    if (c.close_requested || c.remote_closed) Finish(c, Error());
    return false;
  }
  bool progress = PumpUp(c);
  progress |= PumpDown(c);
  Settle(c);
  return progress;
}

// Local side to the channel, never beyond the peer's window; EOF follows the
// last byte.
bool SshConnection::Core::PumpUp(Channel::State& c) {
  auto& up = c.up;
  bool progress = false;
  while (!up.ended || !up.pending.empty()) {
    if (!up.pending.empty()) {
      uint32_t window = ssh_channel_window_size(c.ch);
      if (window == 0) break;
      size_t n = std::min<size_t>(window, up.pending.size());
      int w = ssh_channel_write(c.ch, up.pending.data(), static_cast<uint32_t>(n));
      if (w == SSH_ERROR) {
        up.pending.clear();
        up.ended = true;
        break;
      }
      if (w == 0) break;  // key re-exchange in progress
      up.pending.erase(0, static_cast<size_t>(w));
      progress = true;
      continue;
    }
    uint32_t window = ssh_channel_window_size(c.ch);
    if (window == 0) break;
    char* buf = scratch_;
    ssize_t n = ::recv(c.fd, buf, std::min<size_t>(window, kUpChunk), MSG_DONTWAIT);
    if (n > 0) {
      up.pending.assign(buf, static_cast<size_t>(n));
      progress = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      up.ended = true;  // EOF, or the local side is gone
    }
  }
  if (up.ended && up.pending.empty() && !up.eof_sent) {
    ssh_channel_send_eof(c.ch);
    up.eof_sent = true;
    progress = true;
  }
  return progress;
}

// The channel to the local side. Both streams share one receive window,
// and reading with a large count reopens it: so nothing is read while
// either stream still holds bytes its reader has not taken.
bool SshConnection::Core::PumpDown(Channel::State& c) {
  bool progress = false;
  for (bool more = true; more && FlushDown(c, progress);) {
    more = false;
    for (int s = 0; s < kStreams; ++s) {
      auto& st = c.down[s];
      if (st.done || !st.pending.empty()) continue;
      int n = ssh_channel_read_timeout(c.ch, scratch_, kReadCount, s, 0);
      if (n > 0) {
        progress = more = true;
        if (st.discard) continue;
        // Straight from the scratch buffer; only what the socket refuses is kept.
        ssize_t sent = SendSome(OutFd(c, s), scratch_, static_cast<size_t>(n));
        if (sent < 0) {
          ReaderGone(c, s);
        } else if (sent < n) {
          st.pending.assign(scratch_ + sent, static_cast<size_t>(n - sent));
          break;  // the window stays as it is until this is taken
        }
      } else if (n == SSH_ERROR || (n == 0 && (c.remote_eof || c.remote_closed))) {
        st.done = true;
        progress = true;
      }
    }
  }
  return progress;
}

// Tells the local side once nothing more comes, and finishes the channel
// when it is over.
void SshConnection::Core::Settle(Channel::State& c) {
  // A stream becomes done only with nothing pending, so the shutdown below cannot cut off bytes
  // still owed to a reader.
  bool drained = c.down[0].done && c.down[kStderr].done;
  if (drained && !c.shut_local) {
    ::shutdown(c.fd, SHUT_WR);
    if (c.err_fd >= 0) ::shutdown(c.err_fd, SHUT_WR);
    c.shut_local = true;
  }
  // Remote EOF alone does not finish a session, since the exit status may still follow it; the
  // close is awaited.
  if (c.remote_closed && drained) {
    Finish(c, Error());
  } else if (c.forward && drained && c.up.eof_sent) {
    Finish(c, Error());
  } else if (c.close_requested) {
    Finish(c, Error());
  }
}

void SshConnection::Core::Finish(Channel::State& c, Error err) {
  if (c.Finished()) return;
  bool confirmed = c.phase != Phase::kOpening;
  c.phase = Phase::kFinished;
  // A channel the server never confirmed has no number on its side to close.
  if (!dead_ && c.ch && confirmed) ssh_channel_close(c.ch);
  for (int* fd : {&c.fd, &c.err_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  ChannelExit exit = c.exit;
  exit.error = err;
  c.exit_promise.set_value(exit);
  if (c.exit_fd >= 0) {
    uint64_t one = 1;
    (void)!::write(c.exit_fd, &one, sizeof one);
  }
}

void SshConnection::Core::Free(Channel::State& c) {
  if (!c.Finished()) Finish(c, err_.Empty() ? Error("ssh connection closed") : err_);
  if (c.ch) {
    // The callback table lives inside the state, which may be destroyed soon after, so libssh has
    // to forget it first.
    ssh_remove_channel_callbacks(c.ch, &c.cb);
    ssh_channel_free(c.ch);
    c.ch = nullptr;
  }
}

// Frees finished channels once nothing refers to their fds any more.
void SshConnection::Core::Reap() {
  for (size_t i = 0; i < chans_.size();) {
    auto& c = *chans_[i];
    if (!c.Finished()) {
      ++i;
      continue;
    }
    for (auto it = registered_.begin(); it != registered_.end();) {
      if (it->second.owner == &c) {
        if (!worker_) ssh_event_remove_fd(event_, it->first);
        it = registered_.erase(it);
      } else {
        ++it;
      }
    }
    Free(c);
    chans_.erase(chans_.begin() + static_cast<long>(i));
  }
}

// Takes the channels the server opened for our remote listeners.
void SshConnection::Core::AcceptForwards() {
  while (true) {
    int port = 0, origin_port = 0;
    char* origin = nullptr;
    // A timeout of 0 only collects what has already arrived; null means that no further channel is
    // waiting.
    ssh_channel ch = ssh_channel_open_forward_port(session_, 0, &port, &origin, &origin_port);
    if (origin) ssh_string_free_char(origin);
    if (!ch) return;
    auto c = Adopt(ch, -1, -1, true);
    // Not kStarted, as there is no socket yet: the pumps leave the channel alone until Attach
    // supplies one.
    c->phase = Phase::kOpen;
    auto it = remote_listeners_.find(port);
    // The listener was cancelled while this connection was on its way, so the channel is closed.
    if (it == remote_listeners_.end()) {
      Finish(*c, Error());
      continue;
    }
    it->second(std::make_unique<IncomingChannel>(c, port));
  }
}

// Registers the fds the loop wants to hear about; only between polls. A pool
// thread polls them itself.
void SshConnection::Core::SyncFds() {
  std::map<int, Registration> want;
  for (auto& cp : chans_) {
    auto& c = *cp;
    if (c.phase != Phase::kStarted) continue;
    auto add = [&](int fd, short events) {
      auto& r = want[fd];
      r.events |= events;
      r.owner = &c;
    };
    if (!c.up.ended && c.up.pending.empty() && ssh_channel_window_size(c.ch) > 0) {
      add(c.fd, POLLIN);
    }
    for (int s = 0; s < kStreams; ++s) {
      if (!c.down[s].pending.empty()) add(OutFd(c, s), POLLOUT);
    }
  }
  for (auto it = registered_.begin(); it != registered_.end();) {
    auto w = want.find(it->first);
    if (w == want.end() || w->second.events != it->second.events) {
      if (!worker_) ssh_event_remove_fd(event_, it->first);
      it = registered_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [fd, reg] : want) {
    if (registered_.count(fd)) continue;
    if (!worker_) {
      ssh_event_add_fd(
          event_, fd, reg.events, [](socket_t, int, void*) -> int { return 0; }, nullptr);
    }
    registered_[fd] = reg;
  }
}

// ---------------------------------------------------------------------------
// Opening channels (caller threads).

namespace {

// A channel of this process's own connection.
class LocalChannel final : public Channel {
 public:
  explicit LocalChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~LocalChannel() override;
  Result<void> RequestPty(const PtyRequest& pty) override;
  Result<void> SetEnv(const std::string& name, const std::string& value) override;
  Result<void> Exec(const std::string& command_line) override;
  Result<void> Shell() override;
  Result<void> Subsystem(const std::string& name) override;
  void CloseStdin() override;
  void Resize(int cols, int rows) override;
  int fd() const override { return state_->caller_fd; }
  int stderr_fd() const override { return state_->caller_err; }
  std::pair<int, int> TakeFds() override {
    return {std::exchange(state_->caller_fd, -1), std::exchange(state_->caller_err, -1)};
  }
  int ExitFd() const override { return state_->exit_fd; }
  ChannelExit Wait() override { return state_->exit_future.get(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

Channel::State::~State() {
  if (exit_fd >= 0) ::close(exit_fd);
}

void SshConnection::Core::OpenSessionAsync(const SessionOptions& opts,
                                           std::function<void(Result<std::unique_ptr<Channel>>)> done) {
  int data[2], err[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, data) != 0) {
    done(Fail(Errorf("socketpair: {}", ErrnoText(errno))));
    return;
  }
  bool separate = opts.stderr_mode == SessionOptions::Stderr::kSeparate;
  if (separate && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err) != 0) {
    ::close(data[0]);
    ::close(data[1]);
    done(Fail(Errorf("socketpair: {}", ErrnoText(errno))));
    return;
  }
  int exit_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (exit_fd < 0) {
    int e = errno;
    for (int fd : {data[0], data[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    done(Fail(Errorf("eventfd: {}", ErrnoText(e))));
    return;
  }
  SetNonBlocking(data[1]);
  if (err[1] >= 0) SetNonBlocking(err[1]);

  // Whoever ends up with the fds closes them: the channel once it exists, else the op.
  auto state = std::make_shared<std::shared_ptr<Channel::State>>();
  Submit(Op{[this, state, loop_fd = data[1], loop_err = err[1], exit_fd,
             discard = opts.stderr_mode == SessionOptions::Stderr::kDiscard]() -> int {
              if (!*state) {
                *state = NewChannel(loop_fd, loop_err, false);
                if (!*state) return SSH_ERROR;
                (*state)->down[kStderr].discard = discard;
                (*state)->exit_fd = exit_fd;
              }
              return ssh_channel_open_session((*state)->ch);
            },
            [this, state](int rc) {
              if (!*state) return;
              if (rc == SSH_OK) {
                (*state)->phase = Phase::kOpen;
              } else {
                Finish(**state, Error());
              }
            },
            [state, data0 = data[0], data1 = data[1], err0 = err[0], err1 = err[1], exit_fd,
             done = std::move(done)](Result<void> r) {
              if (!*state) {
                for (int fd : {data1, err1, exit_fd}) {
                  if (fd >= 0) ::close(fd);
                }
              }
              if (!r || !*state) {
                ::close(data0);
                if (err0 >= 0) ::close(err0);
                done(r ? Result<std::unique_ptr<Channel>>(Fail(Error("cannot allocate a channel")))
                       : Result<std::unique_ptr<Channel>>(Fail(r.error())));
                return;
              }
              (*state)->caller_fd = data0;
              (*state)->caller_err = err0;
              done(std::unique_ptr<Channel>(std::make_unique<LocalChannel>(*state)));
            }});
}

void SshConnection::Core::ForwardSocketAsync(int socket_fd, const std::string& host, int port,
                                             const std::string& origin_host, int origin_port,
                                             std::function<void(Error)> on_open) {
  SetNonBlocking(socket_fd);
  // Whoever gets the socket closes it: the channel once it exists, else the op.
  auto state = std::make_shared<std::shared_ptr<Channel::State>>();
  Submit(Op{[this, state, socket_fd, host, port, origin_host, origin_port]() -> int {
              if (!*state) {
                *state = NewChannel(socket_fd, -1, true);
                if (!*state) return SSH_ERROR;
              }
              return ssh_channel_open_forward((*state)->ch, host.c_str(), port,
                                              origin_host.c_str(), origin_port);
            },
            [this, state](int rc) {
              if (!*state) return;
              // A forward needs no start request, so bytes flow as soon as the server confirms.
              if (rc == SSH_OK) {
                (*state)->phase = Phase::kStarted;
              } else {
                Finish(**state, Error());
              }
            },
            [state, socket_fd, on_open = std::move(on_open)](Result<void> r) {
              if (!*state) ::close(socket_fd);
              on_open(r ? Error() : r.error());
            }});
}

Result<int> SshConnection::Core::ListenRemote(const std::string& address, int port,
                                              IncomingHandler handler) {
  auto bound = std::make_shared<int>(0);
  auto r = Call(
      [this, address, port, bound]() -> int {
        return ssh_channel_listen_forward(session_, address.c_str(), port, bound.get());
      },
      [this, port, bound, handler = std::move(handler)](int rc) {
        if (rc != SSH_OK) return;
        // For port 8080 the handler is stored under 8080; for port 0 it is stored under the port
        // that the server reported through bound. AcceptForwards looks it up by that number.
        if (port != 0) *bound = port;
        remote_listeners_[*bound] = handler;
      },
      true);
  if (!r) return Fail(r.error());
  return *bound;
}

Result<void> SshConnection::Core::CancelRemote(const std::string& address, int port) {
  return Call(
      [this, address, port]() -> int {
        // Repeated with each step, which does no harm as later runs find nothing to erase.
        remote_listeners_.erase(port);  // what still comes is closed
        return ssh_channel_cancel_forward(session_, address.c_str(), port);
      },
      {}, true);
}

// ---------------------------------------------------------------------------
// The public handles.

SshConnection::SshConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
// Channel handles may outlive this object: their states hold the core, and what they post after
// the stop is refused.
SshConnection::~SshConnection() { Close(); }

Result<std::unique_ptr<Channel>> SshConnection::OpenSession(const SessionOptions& opts) {
  std::promise<Result<std::unique_ptr<Channel>>> promise;
  auto future = promise.get_future();
  core_->OpenSessionAsync(opts, [&promise](Result<std::unique_ptr<Channel>> r) { promise.set_value(std::move(r)); });
  return future.get();
}

void SshConnection::OpenSessionAsync(const SessionOptions& opts,
                                     std::function<void(Result<std::unique_ptr<Channel>>)> done) {
  core_->OpenSessionAsync(opts, std::move(done));
}

Result<void> SshConnection::ForwardSocket(int socket_fd, const std::string& host, int port,
                                          const std::string& origin_host, int origin_port) {
  auto promise = std::make_shared<std::promise<Error>>();
  auto future = promise->get_future();
  core_->ForwardSocketAsync(socket_fd, host, port, origin_host, origin_port,
                            [promise](Error err) { promise->set_value(std::move(err)); });
  Error err = future.get();
  if (!err.Empty()) return Fail(err);
  return {};
}

void SshConnection::ForwardSocketAsync(int socket_fd, const std::string& host, int port,
                                       std::function<void(Error)> on_open,
                                       const std::string& origin_host, int origin_port) {
  core_->ForwardSocketAsync(socket_fd, host, port, origin_host, origin_port, std::move(on_open));
}

Result<int> SshConnection::ListenRemote(const std::string& address, int port,
                                        IncomingHandler handler) {
  return core_->ListenRemote(address, port, std::move(handler));
}

Result<void> SshConnection::CancelRemote(const std::string& address, int port) {
  return core_->CancelRemote(address, port);
}

int SshConnection::ClosedFd() const { return core_->ClosedFd(); }

bool SshConnection::Alive() const { return core_->Alive(); }
Error SshConnection::Err() const { return core_->Err(); }
void SshConnection::Close() { core_->Stop(); }

LocalChannel::~LocalChannel() {
  if (state_->caller_fd >= 0) ::close(state_->caller_fd);
  if (state_->caller_err >= 0) ::close(state_->caller_err);
  auto s = state_;
  s->core->Post([s] { s->close_requested = true; });
}

Result<void> LocalChannel::RequestPty(const PtyRequest& pty) {
  auto s = state_;
  return s->core->Call([s, pty]() -> int {
    if (s->Finished()) return SSH_ERROR;
    return ssh_channel_request_pty_size(s->ch, pty.term.c_str(), pty.cols, pty.rows);
  });
}

Result<void> LocalChannel::SetEnv(const std::string& name, const std::string& value) {
  auto s = state_;
  return s->core->Call([s, name, value]() -> int {
    if (s->Finished()) return SSH_ERROR;
    return ssh_channel_request_env(s->ch, name.c_str(), value.c_str());
  });
}

namespace {
Result<void> StartRequest(const std::shared_ptr<Channel::State>& s, std::function<int()> request) {
  return s->core->Call(
      [s, request = std::move(request)]() -> int {
        if (s->Finished()) return SSH_ERROR;
        return request();
      },
      [s](int rc) {
        // A channel that finished in the meantime must not be brought back to kStarted with its
        // descriptors closed.
        if (rc == SSH_OK && s->phase == Phase::kOpen) {
          s->phase = Phase::kStarted;
        }
      });
}
}  // namespace

Result<void> LocalChannel::Exec(const std::string& command_line) {
  auto s = state_;
  return StartRequest(s, [s, command_line] {
    return ssh_channel_request_exec(s->ch, command_line.c_str());
  });
}

Result<void> LocalChannel::Shell() {
  auto s = state_;
  return StartRequest(s, [s] { return ssh_channel_request_shell(s->ch); });
}

Result<void> LocalChannel::Subsystem(const std::string& name) {
  auto s = state_;
  return StartRequest(s, [s, name] { return ssh_channel_request_subsystem(s->ch, name.c_str()); });
}

void LocalChannel::CloseStdin() {
  if (state_->caller_fd >= 0) ::shutdown(state_->caller_fd, SHUT_WR);
}

void LocalChannel::Resize(int cols, int rows) {
  auto s = state_;
  s->core->Post([s, cols, rows] {
    if (!s->Finished() && s->ch) ssh_channel_change_pty_size(s->ch, cols, rows);
  });
}

IncomingChannel::~IncomingChannel() {
  if (attached_) return;
  auto s = state_;
  s->core->Post([s] { s->close_requested = true; });
}

void IncomingChannel::Attach(int socket_fd) {
  // Set before anything else, so that the destructor no longer asks for a close; from here the
  // socket belongs to the connection on every path.
  attached_ = true;
  SetNonBlocking(socket_fd);
  auto s = state_;
  bool posted = s->core->Post([s, socket_fd] {
    // The remote side may have closed the channel before the socket came; nobody else would close
    // the socket then.
    if (s->Finished()) {
      ::close(socket_fd);
      return;
    }
    s->fd = socket_fd;
    s->phase = Phase::kStarted;
  });
  if (!posted) ::close(socket_fd);
}

}  // namespace tarvale::tunnel
