// Internals of SshConnection shared by its source files; includes libssh.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/tunnel/ssh.h"

namespace tarvale::tunnel {

// One channel's state. Fields below "loop" belong to the connection thread.
struct Channel::State {
  // Bytes flow only once started: a session channel when its command started,
  // a forward as soon as the server confirmed it.
  enum class Phase {
    kOpening,  // the server has not confirmed the channel yet
    kOpen,     // confirmed; a session channel waits for its command
    kStarted,
    kFinished,
  };

  // Channel to one local reader.
  struct Downstream {
    std::string pending;   // read from the channel, not yet taken by the reader
    bool done = false;     // nothing more comes from the channel or goes to the reader
    bool discard = false;  // read and dropped
  };
  // Local side to the channel.
  struct Upstream {
    std::string pending;  // read from the local side, not yet within the peer's window
    bool ended = false;   // the local side ended, or the channel refused bytes
    bool eof_sent = false;
  };

  State() : exit_future(exit_promise.get_future().share()) {}
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  bool Finished() const { return phase == Phase::kFinished; }

  std::shared_ptr<SshConnection::Core> core;
  int caller_fd = -1;   // the caller's ends, closed by ~Channel
  int caller_err = -1;
  int exit_fd = -1;     // an eventfd made readable when the channel finishes; sessions only

  // loop
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  int fd = -1;      // the loop's end of the data stream, or a forwarded socket
  int err_fd = -1;  // the loop's end of the standard error stream
  bool forward = false;
  Phase phase = Phase::kOpening;
  bool close_requested = false;  // the handle is gone, or nothing reads a session's data
  // set by libssh callbacks
  bool remote_eof = false;
  bool remote_closed = false;
  ChannelExit exit;
  Upstream up;
  Downstream down[2];       // the data stream, then standard error
  bool shut_local = false;  // both downstreams done and the local side told so

  std::promise<ChannelExit> exit_promise;
  std::shared_future<ChannelExit> exit_future;
};

class SshWorker;

// Disconnects and frees a client session. The session has a duplicate of the
// transport's fd, which libssh closes itself when the socket fails and leaves
// open otherwise: it is closed here exactly once.
void FreeSession(ssh_session s);

class SshConnection::Core : public std::enable_shared_from_this<SshConnection::Core> {
 public:
  // Takes over an authenticated, blocking session; transport is kept alive
  // until the connection is gone.
  Core(ssh_session session, std::shared_ptr<void> transport);
  ~Core();

  // With a pool the loop runs on one of its threads, else on a thread of its own.
  Result<void> Start(SshThreads* pool = nullptr);
  void Stop();

  // A pool thread's side of the loop. Turn runs one round (what libssh took
  // in, the queue, the operations and the pumps); false once the connection
  // has ended and is done with libssh. Wants adds the fds to watch before the
  // next round; Busy means the next round must not wait.
  bool Turn();
  void Wants(std::vector<pollfd>& fds) const;
  bool Busy() const { return progress_; }

  // Runs fn on the connection thread; false when it has ended.
  bool Post(std::function<void()> fn);
  // A libssh call retried while it answers SSH_AGAIN.
  struct Op {
    std::function<int()> step;
    std::function<void(int)> done;
    std::function<void(Result<void>)> complete;
    // libssh keeps one global request in flight per session: these run one at a time.
    bool global = false;
  };
  // Queues an operation; complete gets its outcome on the connection thread
  // (on the caller's thread, at once, when the connection has ended).
  void Submit(Op op);
  // Runs step on the connection thread until it stops answering SSH_AGAIN,
  // then done(rc) there, and returns the outcome.
  Result<void> Call(std::function<int()> step, std::function<void(int)> done = {},
                    bool global = false);

  void OpenSessionAsync(const SessionOptions& opts,
                        std::function<void(Result<std::unique_ptr<Channel>>)> done);
  void ForwardSocketAsync(int socket_fd, const std::string& host, int port,
                          const std::string& origin_host, int origin_port,
                          std::function<void(Error)> on_open);
  Result<int> ListenRemote(const std::string& address, int port, IncomingHandler handler);
  Result<void> CancelRemote(const std::string& address, int port);

  bool Alive() const;
  int ClosedFd() const { return closed_fd_; }
  // From libssh callbacks: a channel changed while the loop looked elsewhere
  // (libssh reads packets for every channel whichever one is asked).
  void Poke() { poked_ = true; }
  Error Err() const;

 private:
  struct Registration {
    short events = 0;
    const Channel::State* owner = nullptr;
  };

  void Wake();
  void Loop();
  bool Work();
  void Polled(int rc);
  void End();
  void RunOps();
  void MarkDead(Error err);
  std::shared_ptr<Channel::State> NewChannel(int fd, int err_fd, bool forward);
  bool Pump(Channel::State& c);
  bool PumpUp(Channel::State& c);
  bool PumpDown(Channel::State& c);
  void Settle(Channel::State& c);
  void Finish(Channel::State& c, Error err);
  void Free(Channel::State& c);
  void Reap();
  void SyncFds();
  void AcceptForwards();
  std::shared_ptr<Channel::State> Adopt(ssh_channel ch, int fd, int err_fd, bool forward);

  ssh_session session_;
  std::shared_ptr<void> transport_;
  ssh_event event_ = nullptr;
  int wake_fd_ = -1;
  int closed_fd_ = -1;  // readable once the loop has ended
  SshWorker* worker_ = nullptr;  // set by Start when pooled

  // guards queue_, stop_requested_, loop_ended_, finished_, err_public_
  mutable std::mutex mu_;
  std::condition_variable finished_cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_requested_ = false;
  bool loop_ended_ = false;
  bool finished_ = false;  // the loop is done with libssh
  Error err_public_;

  // connection thread only
  bool dead_ = false;
  bool poked_ = false;
  bool progress_ = false;  // the last round moved something: poll without waiting
  bool turned_ = false;    // a pool thread ran a round already
  Error err_;
  std::vector<Op> ops_;
  std::vector<std::shared_ptr<Channel::State>> chans_;
  std::map<int, Registration> registered_;
  // Not zeroed: only the pages a read fills become resident, so an idle
  // connection does not hold megabytes. A pooled connection uses its
  // thread's, which serves one pump at a time.
  std::unique_ptr<char[]> own_scratch_;
  char* scratch_ = nullptr;
  std::map<int, IncomingHandler> remote_listeners_;  // by port inside the space

  std::jthread thread_;  // last: joined before the members above go
};

// One thread of an SshThreads pool: it polls the fds of all its connections
// at once and runs a round of each one that has something to do.
class SshWorker {
 public:
  SshWorker();
  ~SshWorker();  // ends the connections it still has
  SshWorker(const SshWorker&) = delete;
  SshWorker& operator=(const SshWorker&) = delete;

  void Add(std::shared_ptr<SshConnection::Core> core);
  size_t Load() const { return load_; }
  char* scratch() { return scratch_.get(); }
  // True on any pool's thread.
  static bool OnPoolThread();

 private:
  void Run();

  int wake_fd_ = -1;
  std::mutex mu_;  // guards incoming_, stopping_
  std::vector<std::shared_ptr<SshConnection::Core>> incoming_;
  bool stopping_ = false;
  std::atomic<size_t> load_{0};
  std::unique_ptr<char[]> scratch_;
  std::thread thread_;  // last: started once the rest exists
};

struct SshThreads::Impl {
  std::vector<std::unique_ptr<SshWorker>> workers;
  SshWorker& Pick();
};

}  // namespace tarvale::tunnel
