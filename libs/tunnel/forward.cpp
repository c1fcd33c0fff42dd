/*
 * Relays TCP connections over one SSH connection in both directions: sockets accepted on local
 * loopback ports become channels into the space, and channels opened inside the space are dialled
 * to local addresses. RunForwardListeners polls for a single ForwardRun, while ForwardHub polls
 * for many on one thread, both through the same cycle of Going, Fds, Handle and Outcome. RunExpose
 * has its own loop, which other threads feed through an Inbox. Cancellation reaches each loop as a
 * readable eventfd, and a socket given to the SSH connection is no longer touched here. Forward
 * and Expose add the dialling, signal handling and messages around a run.
 */
#include "libs/tunnel/forward.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <thread>

#include "libs/base/atomic_file.h"
#include "libs/base/signals.h"

namespace tarvale::tunnel {

const Error ErrRemoteSessionEnded = Error::Sentinel("remote session ended");
const Error ErrConnectionLost = Error::Sentinel("lost connection to session");

namespace {

constexpr const char* kLostWarning = "warning: lost connection to session";
// One budget for a whole connection: the deadline is set once, before the name lookup, and a retry
// at the next address does not extend it.
constexpr auto kDialTimeout = std::chrono::seconds(15);

// An eventfd that becomes readable when the context is cancelled.
class CancelFd {
 public:
  // The lambda copies fd_, which is declared before cb_ and so is already set. If the context was
  // cancelled earlier, the stop callback runs inside this constructor and the descriptor is
  // readable from the start.
  explicit CancelFd(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    cb_.emplace(ctx.Token(), [fd = fd_] {
      // An eventfd takes exactly eight bytes per write. Nothing reads this one, so it stays
      // readable once cancelled and a later poll sees it too.
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  ~CancelFd() {
    cb_.reset();  // waits for a callback under way: the fd must outlive it
    ::close(fd_);
  }
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  // Optional so that the destructor can end it before closing fd_; a plain member would be
  // destroyed only after the destructor's body.
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// The lost-connection line, once per listener for the whole run. Shared with
// callbacks that may outlive the run.
struct Warnings {
  // The vectors get their final size here, because a once_flag can be neither copied nor moved and
  // they could not grow later.
  explicit Warnings(size_t listeners, std::function<void(const std::string&)> warn)
      : warned(listeners), refused(listeners), warn(std::move(warn)) {}
  void Lost(size_t listener) {
    std::call_once(warned[listener], [this] {
      if (warn) warn(kLostWarning);
    });
  }
  // The connection is fine; only nothing accepted at that port in the space.
  void Refused(size_t listener, int remote_port) {
    std::call_once(refused[listener], [this, remote_port] {
      if (warn) warn(fmt::format("warning: pod:{} refused the connection", remote_port));
    });
  }
  std::vector<std::once_flag> warned;
  // Kept apart from warned, so that a refused connection does not use up the listener's
  // lost-connection line.
  std::vector<std::once_flag> refused;
  std::function<void(const std::string&)> warn;
};

void SetNoDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// ErrConnectionLost is returned or wrapped in both branches, so Is matches it with or without a
// reason. A reason "x" gives "lost connection to session: x".
Error Lost(const SshConnection& conn) {
  Error why = conn.Err();
  if (why.Empty()) return ErrConnectionLost;
  return Error::Wrap(fmt::format("{}: {}", ErrConnectionLost.Message(), why.Message()),
                     ErrConnectionLost);
}

bool Transient(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED;
}

}  // namespace

// The descriptor is the caller's to close, as LocalListener has no destructor that does it.
Result<LocalListener> ListenLocal(const ForwardMapping& mapping) {
  auto fd = ListenLoopback(mapping.LocalPort);
  if (!fd) return Fail(Errorf("listen on :{}: {}", mapping.LocalPort, fd.error()));
  return LocalListener{*fd, mapping};
}

// All ports are bound before the run starts. If the third of three fails, the first two are closed
// again and its error is returned, so no run begins with only some of its mappings.
Result<void> RunForward(const Context& ctx, SshConnection& conn,
                        const std::vector<ForwardMapping>& mappings, const RunOptions& opts) {
  std::vector<LocalListener> listeners;
  for (const auto& m : mappings) {
    auto l = ListenLocal(m);
    if (!l) {
      for (auto& open : listeners) ::close(open.fd);
      return Fail(l.error());
    }
    listeners.push_back(*l);
  }
  // From here the run owns the descriptors, and its destructor closes them on each way out.
  return RunForwardListeners(ctx, conn, std::move(listeners), opts);
}

namespace {

// One forward run between polls: its fds, and what it does with their events.
class ForwardRun {
 public:
  // Members are initialised in the order of their declaration, so listeners_ is already filled
  // when its size is used for the warnings. The connection is held by reference and has to outlive
  // the run.
  ForwardRun(const Context& ctx, SshConnection& conn, std::vector<LocalListener> listeners,
             const RunOptions& opts)
      : ctx_(ctx),
        conn_(conn),
        end_on_disconnect_(opts.end_on_disconnect),
        listeners_(std::move(listeners)),
        warnings_(std::make_shared<Warnings>(listeners_.size(), opts.warn)),
        cancel_(ctx) {}
  ~ForwardRun() {
    for (auto& l : listeners_) {
      // Accept leaves -1 for a listener it closed. Closing the old number again could hit a
      // descriptor opened since.
      if (l.fd >= 0) ::close(l.fd);
    }
  }
  ForwardRun(const ForwardRun&) = delete;
  ForwardRun& operator=(const ForwardRun&) = delete;

  // Whether the run is still on; Result once it is not.
  bool Going() const { return going_ && !ctx_.Done(); }
  // A lost connection outranks a failed listener, and a run that was only cancelled succeeds.
  // Meant for when Going has turned false, since a failed listener alone does not end the run.
  Result<void> Outcome() const {
    if (!result_) return result_;
    if (ended_) return Fail(ErrRemoteSessionEnded);
    return {};
  }

  // Handle finds the entries by position, so the two must change together. With end_on_disconnect_
  // and two listeners the layout is cancel 0, connection 1, listeners 2 and 3; without it the
  // listeners start at 1.
  void Fds(std::vector<pollfd>& fds) const {
    fds.push_back({cancel_.fd(), POLLIN, 0});
    if (end_on_disconnect_) fds.push_back({conn_.ClosedFd(), POLLIN, 0});
    // poll skips the -1 of a listener that closed: the run waits for its end.
    for (const auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
  }

  // Acts on the events of the fds that Fds added, from there on.
  void Handle(const pollfd* fds) {
    // Cancellation is looked at first, so a run stopped just as its connection ends does not
    // report ErrConnectionLost. RunExpose decides this the other way round.
    if (fds[0].revents) {
      going_ = false;
      return;
    }
    size_t first_listener = 1;
    if (end_on_disconnect_) {
      if (fds[1].revents) {
        result_ = Fail(Lost(conn_));
        going_ = false;
        return;
      }
      first_listener = 2;
    }
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if (fds[first_listener + i].revents) Accept(i);
    }
  }

 private:
  // Takes connections until none is waiting. The listener has to be non-blocking: the last accept4
  // would otherwise hold up this thread, which in a hub serves other runs as well.
  void Accept(size_t i) {
    auto& l = listeners_[i];
    while (true) {
      int c = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (Transient(errno)) continue;
        // The listener is gone; the run goes on until it is stopped.
        if (!ctx_.Done()) ended_ = true;
        ::close(l.fd);
        l.fd = -1;
        break;
      }
      SetNoDelay(c);
      // The connection outlives its callbacks: they run on its own thread,
      // or at once on this one when it is gone.
      conn_.ForwardSocketAsync(
          c, "localhost", l.mapping.RemotePort,
          [warnings = warnings_, i, ctx = ctx_, &conn = conn_, port = l.mapping.RemotePort](Error err) {
            // Failures after cancellation come with shutting down and are not worth a warning.
            if (err.Empty() || ctx.Done()) return;
            if (conn.Alive()) {
              warnings->Refused(i, port);
            } else {
              warnings->Lost(i);
            }
          });
    }
  }

  // A copy, because a run in the hub goes on after the Start call that supplied the context has
  // returned.
  Context ctx_;
  SshConnection& conn_;
  bool end_on_disconnect_;
  std::vector<LocalListener> listeners_;
  std::shared_ptr<Warnings> warnings_;
  CancelFd cancel_;
  bool going_ = true;
  // Separate from going_: the other listeners carry on, and only the final result changes.
  bool ended_ = false;
  Result<void> result_;
};

}  // namespace

// The poll set is rebuilt on each pass because Handle may have closed a listener. No timeout is
// needed, as each event the run waits for has a descriptor.
Result<void> RunForwardListeners(const Context& ctx, SshConnection& conn,
                                 std::vector<LocalListener> listeners, const RunOptions& opts) {
  ForwardRun run(ctx, conn, std::move(listeners), opts);
  std::vector<pollfd> fds;
  while (run.Going()) {
    fds.clear();
    run.Fds(fds);
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("poll: {}", ErrnoText(errno)));
    }
    run.Handle(fds.data());
  }
  return run.Outcome();
}

// ---------------------------------------------------------------------------
// Many forward runs on one thread.

struct ForwardHub::Impl {
  struct Entry {
    // Held by pointer because a ForwardRun cannot be moved, while entries move between vectors.
    std::unique_ptr<ForwardRun> run;
    std::function<void(Result<void>)> done;
    // Where this run's descriptors begin in the current poll set; set anew on each pass.
    size_t first = 0;
  };

  Impl() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Signals belong to the program's other threads.
    sigset_t all, saved;
    sigfillset(&all);
    // A thread inherits the mask of its creator, so signals are blocked around the creation and
    // then restored for the caller. Blocking them in Run would leave a moment in which the new
    // thread could take one.
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    thread = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  // The thread is joined before wake is closed, since Run still polls and reads it. This must not
  // run on the hub's own thread, for example from a done callback, because a thread cannot join
  // itself.
  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    Wake();
    thread.join();
    ::close(wake);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // entries belongs to this thread and needs no lock; new runs arrive only through incoming.
  // Finish is called with mu released, so a done callback may call Start.
  void Run() {
    std::vector<Entry> entries;
    std::vector<pollfd> fds;
    while (true) {
      bool stop;
      {
        std::lock_guard lock(mu);
        for (auto& e : incoming) entries.push_back(std::move(e));
        incoming.clear();
        stop = stopping;
      }
      if (stop) break;
      // Finished runs leave before the poll set is built, so the positions stored in first stay
      // right until Handle uses them. A run cancelled before its first pass ends here without
      // being polled.
      for (auto it = entries.begin(); it != entries.end();) {
        if (it->run->Going()) {
          ++it;
          continue;
        }
        Finish(*it);
        it = entries.erase(it);
      }
      fds.clear();
      fds.push_back({wake, POLLIN, 0});
      for (auto& e : entries) {
        e.first = fds.size();
        e.run->Fds(fds);
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno != EINTR) ::poll(nullptr, 0, 10);  // not expected; never a spin
        continue;
      }
      if (fds[0].revents) {
        // Reading sets the counter back to zero; otherwise poll would return at once for ever.
        // incoming is emptied after this, on the next pass, so a Start that comes in between is
        // not missed.
        uint64_t drained;
        (void)!::read(wake, &drained, sizeof drained);
      }
      for (auto& e : entries) e.run->Handle(fds.data() + e.first);
    }
    // What is left ends as a cancelled run would.
    {
      std::lock_guard lock(mu);
      for (auto& e : incoming) entries.push_back(std::move(e));
      incoming.clear();
    }
    for (auto& e : entries) Finish(e);
  }

  // The outcome has to be read before the reset destroys the run that holds it.
  static void Finish(Entry& e) {
    Result<void> r = e.run->Outcome();
    e.run.reset();  // the listeners close before whoever is told reuses the port
    e.done(std::move(r));
  }

  int wake;
  std::mutex mu;  // guards incoming, stopping
  std::vector<Entry> incoming;
  bool stopping = false;
  std::thread thread;  // last: started once the rest exists
};

ForwardHub::ForwardHub() : impl_(std::make_unique<Impl>()) {}
ForwardHub::~ForwardHub() = default;

void ForwardHub::Start(const Context& ctx, SshConnection& conn, std::vector<LocalListener> listeners,
                       const RunOptions& opts, std::function<void(Result<void>)> done) {
  Impl::Entry e{std::make_unique<ForwardRun>(ctx, conn, std::move(listeners), opts), std::move(done)};
  {
    std::lock_guard lock(impl_->mu);
    impl_->incoming.push_back(std::move(e));
  }
  // Comes after the push: woken earlier, the thread could find incoming empty and go back to sleep
  // with the run still to come.
  impl_->Wake();
}

// ---------------------------------------------------------------------------
// Expose: the server listens inside the space and hands us each connection,
// which is dialled here, without blocking, while others flow.

namespace {

// Carries channels from the listen callbacks to the RunExpose loop, with an eventfd so that the
// queue can be polled beside the sockets. It is shared because those callbacks hold it too.
struct Inbox {
  explicit Inbox() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Inbox() { ::close(fd); }
  void Push(size_t listener, std::unique_ptr<IncomingChannel> ch) {
    {
      std::lock_guard lock(mu);
      queue.emplace_back(listener, std::move(ch));
    }
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  // The signal is cleared before the queue is taken. A Push between the two costs at most one pass
  // with nothing to take; in the opposite order its signal could be cleared while its channel
  // still waits.
  std::deque<std::pair<size_t, std::unique_ptr<IncomingChannel>>> Take() {
    uint64_t n;
    (void)!::read(fd, &n, sizeof n);
    std::lock_guard lock(mu);
    return std::exchange(queue, {});
  }
  int fd;
  std::mutex mu;  // guards queue
  std::deque<std::pair<size_t, std::unique_ptr<IncomingChannel>>> queue;
};

// One forwarded connection on its way to the local address.
struct Dial {
  size_t listener = 0;
  std::unique_ptr<IncomingChannel> channel;
  addrinfo* addrs = nullptr;  // owned
  addrinfo* next = nullptr;   // the address to try after the current one
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  // Frees what the dial still owns. After a successful connect fd is -1, because the channel has
  // taken the socket.
  ~Dial() {
    if (fd >= 0) ::close(fd);
    if (addrs) freeaddrinfo(addrs);
  }
};

// Splits "host:port" at its last colon.
std::pair<std::string, std::string> SplitHostPort(const std::string& addr) {
  // Taking the last colon keeps those of an IPv6 host: "::1:80" gives "::1" and "80". Without a
  // colon the port is empty.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, ""};
  return {addr.substr(0, colon), addr.substr(colon + 1)};
}

// Starts connecting to the next address; false when none is left.
bool ConnectNext(Dial& d) {
  // Drops the previous attempt, then walks the list until a connect is under way. EINPROGRESS is
  // the usual answer of a non-blocking socket, whose outcome poll later reports; an address that
  // fails at once is skipped.
  if (d.fd >= 0) ::close(d.fd);
  d.fd = -1;
  for (; d.next; d.next = d.next->ai_next) {
    addrinfo* a = d.next;
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
      d.fd = fd;
      d.next = a->ai_next;
      return true;
    }
    ::close(fd);
  }
  return false;
}

// The address "localhost" stands for, as this machine resolves it.
std::string LoopbackAddress() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Stays the answer when the lookup or the conversion to digits fails. The hints ask for IPv4
  // only.
  std::string out = "127.0.0.1";
  if (::getaddrinfo("localhost", nullptr, &hints, &res) == 0 && res) {
    char host[NI_MAXHOST];
    if (::getnameinfo(res->ai_addr, res->ai_addrlen, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
      out = host;
    }
    freeaddrinfo(res);
  }
  return out;
}

}  // namespace

Result<void> RunExpose(const Context& ctx, SshConnection& conn,
                       const std::vector<ExposeMapping>& mappings, const RunOptions& opts) {
  auto warnings = std::make_shared<Warnings>(mappings.size(), opts.warn);
  auto inbox = std::make_shared<Inbox>();
  const std::string address = LoopbackAddress();
  std::vector<int> listening;
  auto cancel_remote = [&] {
    // Uses the port that ListenRemote returned, not the one in the mapping.
    for (int port : listening) (void)conn.CancelRemote(address, port);
  };
  for (size_t i = 0; i < mappings.size(); ++i) {
    auto bound = conn.ListenRemote(address, mappings[i].RemotePort,
                                   [inbox, i](std::unique_ptr<IncomingChannel> ch) {
                                     inbox->Push(i, std::move(ch));
                                   });
    if (!bound) {
      cancel_remote();
      return Fail(Errorf("pod listen on :{}: {}", mappings[i].RemotePort, bound.error()));
    }
    listening.push_back(*bound);
  }

  CancelFd cancel(ctx);
  std::deque<std::unique_ptr<Dial>> dials;
  bool ended = false;
  Result<void> result;
  auto failed = [&](Dial& d) {
    if (!ctx.Done()) warnings->Lost(d.listener);
  };
  while (!ctx.Done()) {
    std::vector<pollfd> fds = {{cancel.fd(), POLLIN, 0}, {inbox->fd, POLLIN, 0}};
    // Left out once the end has been noted, so that it does not wake the poll again. The dials
    // therefore start at 3 or at 2, which first_dial records.
    if (!ended) fds.push_back({conn.ClosedFd(), POLLIN, 0});
    size_t first_dial = fds.size();
    auto now = std::chrono::steady_clock::now();
    int timeout = -1;
    for (const auto& d : dials) {
      fds.push_back({d->fd, POLLOUT, 0});
      // Rounded up: with 0.4 ms left, rounding down would give 0 and poll would return again and
      // again until the deadline. A deadline already past counts as 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(d->deadline - now).count();
      left = std::max<long>(left, 0);
      // The nearest deadline decides: dials with 1200 and 300 ms left give 300. Without dials it
      // stays -1 and poll waits for an event.
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      result = Fail(Errorf("poll: {}", ErrnoText(errno)));
      break;
    }
    // Before the cancellation: a space that went away is reported even when
    // the run is stopped at the same moment.
    if (!ended && fds[2].revents) {
      // The remote listeners went with the connection.
      if (opts.end_on_disconnect) {
        result = Fail(Lost(conn));
        break;
      }
      // The run stays up until it is cancelled and only then returns ErrRemoteSessionEnded; dials
      // already started are still settled.
      ended = true;
    }
    if (fds[0].revents) break;
    // Settle the dials that finished or ran out of time.
    now = std::chrono::steady_clock::now();
    // Unfinished dials move here while the indices of dials keep matching the poll set. After the
    // swap the finished ones are destroyed at the end of the pass.
    std::deque<std::unique_ptr<Dial>> waiting;
    for (size_t i = 0; i < dials.size(); ++i) {
      auto& d = dials[i];
      short ev = fds[first_dial + i].revents;
      if (!ev && now < d->deadline) {
        waiting.push_back(std::move(d));
        continue;
      }
      // Stands when no event came, which means the deadline passed. Otherwise SO_ERROR replaces it
      // with the outcome of the connect, 0 for success.
      int soerr = ETIMEDOUT;
      if (ev) {
        socklen_t len = sizeof soerr;
        if (::getsockopt(d->fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      }
      if (soerr == 0) {
        SetNoDelay(d->fd);
        d->channel->Attach(std::exchange(d->fd, -1));
      } else if (now < d->deadline && ConnectNext(*d)) {
        waiting.push_back(std::move(d));
      } else {
        failed(*d);  // the channel closes with it
      }
    }
    dials.swap(waiting);
    // New channels come last, because their dials have no entry in the poll set just handled.
    if (!fds[1].revents) continue;
    for (auto& [listener, channel] : inbox->Take()) {
      auto d = std::make_unique<Dial>();
      d->listener = listener;
      d->channel = std::move(channel);
      d->deadline = std::chrono::steady_clock::now() + kDialTimeout;
      auto [host, port] = SplitHostPort(mappings[listener].LocalAddr);
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      // Set back to null because the destructor frees whatever is there. ConnectNext then finds no
      // address, and the dial fails the same way as an unreachable one.
      if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &d->addrs) != 0) d->addrs = nullptr;
      d->next = d->addrs;
      if (ConnectNext(*d)) {
        dials.push_back(std::move(d));
      } else {
        failed(*d);
      }
    }
  }
  dials.clear();
  // The cancel requests travel over the connection, so they are sent only while it is up.
  if (conn.Alive()) cancel_remote();
  if (!result) return result;
  if (ended) return Fail(ErrRemoteSessionEnded);
  return {};
}

// ---------------------------------------------------------------------------
// The commands' runs: their own connection, ended by SIGINT or SIGTERM.

namespace {

template <typename Mapping, typename Announce, typename Run>
Result<void> RunCommand(const std::string& ws_url, const std::string& token, bool insecure,
                        const std::vector<Mapping>& mappings, std::ostream& out, std::ostream& err,
                        Announce announce, Run run) {
  Context ctx = Context::Background().WithCancel();
  // Before the connection's threads start, so that none of them takes the signal.
  SignalWatch signals({SIGINT, SIGTERM}, [ctx](int) { ctx.Cancel(); });
  auto conn = DialSSH(ws_url, token, insecure);
  if (!conn) return Fail(conn.error());
  for (const auto& m : mappings) out << announce(m);
  // Flushed because the run may block for a long time and a reader behind a pipe should see the
  // lines first.
  out.flush();
  // Shared with warn, which may be called after this function has returned. err is only
  // referenced, so the stream has to outlive such calls.
  auto mu = std::make_shared<std::mutex>();
  RunOptions opts;
  opts.warn = [mu, &err](const std::string& line) {
    std::lock_guard lock(*mu);
    err << line << '\n';
    err.flush();
  };
  auto r = run(ctx, **conn, mappings, opts);
  (*conn)->Close();
  // Keeps a late warning from mixing with the closing message.
  std::lock_guard lock(*mu);
  if (!r && Is(r.error(), ErrRemoteSessionEnded)) {
    err << "Session ended — port forwarding stopped.\n";
    err.flush();
    return {};
  }
  return r;
}

}  // namespace

Result<void> Forward(const std::string& ws_url, const std::string& token,
                     const std::vector<ForwardMapping>& mappings, bool insecure, std::ostream& out,
                     std::ostream& err) {
  return RunCommand(
      ws_url, token, insecure, mappings, out, err,
      [](const ForwardMapping& m) {
        return fmt::format("Forwarding localhost:{} → pod:{}\n", m.LocalPort, m.RemotePort);
      },
      [](const Context& ctx, SshConnection& conn, const std::vector<ForwardMapping>& m,
         const RunOptions& opts) { return RunForward(ctx, conn, m, opts); });
}

Result<void> Expose(const std::string& ws_url, const std::string& token,
                    const std::vector<ExposeMapping>& mappings, bool insecure, std::ostream& out,
                    std::ostream& err) {
  return RunCommand(
      ws_url, token, insecure, mappings, out, err,
      [](const ExposeMapping& m) {
        return fmt::format("Exposing pod:{} → {}\n", m.RemotePort, m.LocalAddr);
      },
      [](const Context& ctx, SshConnection& conn, const std::vector<ExposeMapping>& m,
         const RunOptions& opts) { return RunExpose(ctx, conn, m, opts); });
}

}  // namespace tarvale::tunnel
