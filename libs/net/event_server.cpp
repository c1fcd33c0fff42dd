/*
 * Serves HTTP/1.1 over Unix and TCP sockets from a single loop thread. An accepted socket becomes
 * a Conn, which reads one request, passes it to the handler with a ReplyImpl and reads the next
 * only once the response is written. Handlers may answer from other threads: ReplyImpl posts to
 * the loop, where connection state is used without locks. A streamed reply queues its chunks
 * instead and ends by closing the connection. The EventLoop must outlive the servers, tickers and
 * timers made on it, as they keep references to it.
 */
#include "libs/net/event_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <deque>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "libs/base/atomic_file.h"
#include "libs/base/peer_user.h"
#include "libs/net/http_common.h"

namespace tarvale::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A request with longer headers fails to parse and is answered with 400.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

}  // namespace

// ---------------------------------------------------------------------------
// The loop.

struct EventLoop::Impl {
  // The hint of 1 tells asio that a single thread runs this context.
  asio::io_context io{1};
  // Keeps run() from returning while nothing is pending, as before the first listener opens.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::thread::id id;
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
  // Kept separately because thread.get_id() no longer names the thread once Stop has joined it.
  impl_->id = impl_->thread.get_id();
}

EventLoop::~EventLoop() { Stop(); }

// Does not drain the queue: functions posted but not yet run stay unrun. Not for the loop thread,
// which cannot join itself. A second call, such as the destructor's after an explicit Stop, finds
// nothing left to join.
void EventLoop::Stop() {
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Queues even when called on the loop thread, so fn never runs inside its caller.
void EventLoop::Post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

bool EventLoop::OnLoopThread() const { return std::this_thread::get_id() == impl_->id; }

namespace {

// The pending wait holds a shared_ptr to this state, so the state may outlive its Ticker until
// that wait completes.
struct TickState : std::enable_shared_from_this<TickState> {
  explicit TickState(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::chrono::milliseconds period{0};
  std::function<void()> fn;
  bool stopped = false;  // loop thread only

  void Arm() {
    // The next period starts only after fn has returned: with a period of 1000 ms and an fn that
    // takes 200 ms, calls come about 1200 ms apart.
    timer.expires_after(period);
    timer.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (ec || self->stopped) return;
      self->fn();
      // fn may have destroyed its own Ticker, which sets stopped at once on this thread.
      if (!self->stopped) self->Arm();
    });
  }
};

// Timer state belongs to the loop thread: it is stopped there.
template <class State>
void stopOnLoop(EventLoop& loop, const std::shared_ptr<State>& state) {
  auto stop = [state] {
    // cancel() alone is not enough: a wait that has already expired has its handler queued without
    // an error, and only the flag holds that one back.
    state->stopped = true;
    state->timer.cancel();
  };
  if (loop.OnLoopThread()) {
    stop();
  } else {
    // The destructor does not wait for this, so from another thread fn may still be running, or
    // run once more, after the Ticker or Timer is gone. What fn uses must live that long.
    loop.Post(stop);
  }
}

class TickerImpl : public EventLoop::Ticker {
 public:
  TickerImpl(EventLoop& loop, std::shared_ptr<TickState> state) : loop_(loop), state_(std::move(state)) {}
  ~TickerImpl() override { stopOnLoop(loop_, state_); }

 private:
  EventLoop& loop_;
  std::shared_ptr<TickState> state_;
};

struct OnceState : std::enable_shared_from_this<OnceState> {
  explicit OnceState(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::function<void()> fn;
  bool stopped = false;  // loop thread only
};

class TimerImpl : public EventLoop::Timer {
 public:
  TimerImpl(EventLoop& loop, std::shared_ptr<OnceState> state) : loop_(loop), state_(std::move(state)) {}
  ~TimerImpl() override { stopOnLoop(loop_, state_); }
  // Arming again replaces the earlier deadline: Arm(500) followed 100 ms later by Arm(200) fires
  // once, about 300 ms after the first call.
  void Arm(std::chrono::milliseconds delay) override {
    loop_.Post([s = state_, delay] {
      // The Timer may have been destroyed on the loop thread after this was posted; its stop then
      // ran directly, ahead of this function.
      if (s->stopped) return;
      s->timer.expires_after(delay);  // cancels a wait still pending
      s->timer.async_wait([s](const beast::error_code& ec) {
        if (!ec && !s->stopped) s->fn();
      });
    });
  }

 private:
  EventLoop& loop_;
  std::shared_ptr<OnceState> state_;
};

}  // namespace

std::unique_ptr<EventLoop::Timer> EventLoop::NewTimer(std::function<void()> fn) {
  auto state = std::make_shared<OnceState>(impl_->io);
  state->fn = std::move(fn);
  return std::make_unique<TimerImpl>(*this, state);
}

std::unique_ptr<EventLoop::Ticker> EventLoop::Every(std::chrono::milliseconds period,
                                                    std::function<void()> fn) {
  auto state = std::make_shared<TickState>(impl_->io);
  state->period = period;
  state->fn = std::move(fn);
  // Posted because the timer belongs to the loop thread. The first call of fn comes one period
  // later, not at once.
  Post([state] { state->Arm(); });
  return std::make_unique<TickerImpl>(*this, state);
}

// ---------------------------------------------------------------------------
// Connections.

namespace {

// Lets one set hold both Unix and TCP connections, which are different instantiations of Conn.
struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void Close() = 0;
};

}  // namespace

// Shared with the connections and pending accepts, so it can outlive the EventServer until the
// last of them lets go.
struct EventServer::Impl : std::enable_shared_from_this<EventServer::Impl> {
  Impl(EventLoop& loop, AsyncHandler handler, EventServerOptions opts)
      : loop(loop), handler(std::move(handler)), opts(opts) {}

  EventLoop& loop;
  AsyncHandler handler;
  EventServerOptions opts;
  Context stop = Context::Background().WithCancel();
  // loop thread only
  std::vector<std::unique_ptr<unix_socket::acceptor>> unix_acceptors;
  std::vector<std::unique_ptr<tcp::acceptor>> tcp_acceptors;
  // Owns the open connections; Close removes a connection's own entry.
  std::set<std::shared_ptr<ConnBase>> conns;
  bool closed = false;

  template <class Acceptor>
  void Accept(Acceptor& acceptor);
};

namespace {

template <class Socket>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Socket>> {
 public:
  Conn(std::shared_ptr<EventServer::Impl> server, Socket socket)
      : server_(std::move(server)),
        socket_(std::move(socket)),
        idle_(socket_.get_executor()),
        ctx_(server_->stop.WithCancel()) {}

  void Start() { Read(); }

  void Close() override {
    // Reached from the idle timer, failed reads and writes, the end of a stream and the server's
    // destructor, so a repeated call must do nothing.
    if (closed_) return;
    closed_ = true;
    ctx_.Cancel();
    beast::error_code ignored;
    idle_.cancel();
    socket_.shutdown(Socket::shutdown_both, ignored);
    // Pending operations on the socket are aborted, but their handlers still run later; they find
    // closed_ set and do no more.
    socket_.close(ignored);
    auto self = this->shared_from_this();  // alive while the callbacks run
    server_->conns.erase(self);
    // Flush callbacks are dropped, since what they waited for was not sent. Close callbacks do
    // run, and are moved out first so that the list is not being walked while one of them calls
    // back into this object.
    on_flushed_.clear();
    for (auto& fn : std::exchange(on_close_, {})) fn();
  }

  // With an empty queue fn runs at once; otherwise it waits until the queue is empty, including
  // chunks added after this call. If the connection closes first, fn is never called.
  void WhenFlushed(std::function<void()> fn) {
    if (closed_) return;
    if (queue_.empty()) {
      fn();
    } else {
      on_flushed_.push_back(std::move(fn));
    }
  }

  void OnClose(std::function<void()> fn) {
    if (closed_) {
      fn();
    } else {
      on_close_.push_back(std::move(fn));
    }
  }

  const Context& Ctx() const { return ctx_; }
  bool closed() const { return closed_; }

  // All below run on the loop thread.
  void WriteResponse(int status, Headers headers, std::string body) {
    if (closed_) return;
    // async_write keeps only a reference to the message, so the completion handler holds res until
    // the write is done.
    auto res = std::make_shared<http::response<http::string_body>>();
    res->result(static_cast<unsigned>(status));
    res->version(11);
    // set replaces, so of two headers with the same name the later one is sent.
    for (auto& [k, v] : headers) res->set(k, v);
    res->body() = std::move(body);
    res->keep_alive(keep_alive_);
    // Must follow the body, from whose size it sets Content-Length.
    res->prepare_payload();
    http::async_write(socket_, *res,
                      [self = this->shared_from_this(), res](const beast::error_code& ec, size_t) {
                        if (ec || !self->keep_alive_) {
                          self->Close();
                        } else {
                          // Only now is the next request read, so pipelined requests wait in
                          // buffer_ and are answered in order.
                          self->Read();
                        }
                      });
  }

  void StreamHead(int status, Headers headers) {
    // Held back until the first chunk, so that both leave in one write.
    pending_head_ = detail::StreamHead(status, headers);
    // Nothing more is read from a stream's client but its going away.
    socket_.async_wait(Socket::wait_read,
                       [self = this->shared_from_this()](const beast::error_code&) { self->Close(); });
  }

  void StreamWrite(std::string chunk) {
    if (closed_) return;
    if (!pending_head_.empty()) chunk = std::exchange(pending_head_, "") + chunk;
    queue_.push_back(std::move(chunk));
    // A size of 1 means that the queue was empty and no write is under way. Otherwise the running
    // Flush will reach this chunk; a second async_write at the same time could interleave the
    // bytes.
    if (queue_.size() == 1) Flush();
  }

  void StreamEnd() {
    ending_ = true;
    // With chunks still queued, the last Flush does the closing.
    if (queue_.empty()) Close();
  }

 private:
  void Read() {
    if (closed_) return;
    // A parser takes one message only, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(server_->opts.max_body_bytes);
    parser_->header_limit(kMaxHeaderBytes);
    // Covers both the wait for a request and the reading of all of it. It is cancelled before the
    // handler runs, so a slow handler is not cut off.
    idle_.expires_after(server_->opts.idle_timeout);
    idle_.async_wait([weak = this->weak_from_this()](const beast::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->Close();
    });
    http::async_read(socket_, buffer_, *parser_,
                     [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
                       self->idle_.cancel();
                       self->OnRequest(ec);
                     });
  }

  void OnRequest(const beast::error_code& ec);

  void Flush() {
    // The chunk stays at the front while it is written, because asio::buffer only points at it;
    // push_back on a deque does not move existing elements.
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
                        if (ec) {
                          self->Close();
                          return;
                        }
                        self->queue_.pop_front();
                        if (!self->queue_.empty()) {
                          self->Flush();
                        } else if (self->ending_) {
                          self->Close();
                        } else {
                          // Moved out first, since a callback may write more and register itself
                          // for the next flush.
                          for (auto& fn : std::exchange(self->on_flushed_, {})) fn();
                        }
                      });
  }

  std::shared_ptr<EventServer::Impl> server_;
  Socket socket_;
  asio::steady_timer idle_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Context ctx_;
  bool keep_alive_ = true;
  bool closed_ = false;
  std::string pending_head_;
  std::deque<std::string> queue_;
  bool ending_ = false;
  std::vector<std::function<void()>> on_flushed_;
  std::vector<std::function<void()>> on_close_;
};

// Posts to the loop; the connection may be gone by then.
template <class Socket>
class ReplyImpl : public Reply {
 public:
  ReplyImpl(EventLoop& loop, std::shared_ptr<Conn<Socket>> conn)
      : loop_(loop), conn_(conn), ctx_(conn->Ctx()) {}

  void Send(int status, Headers headers, std::string body) override {
    // The first Send or StartStream wins, from whichever thread; later ones are ignored. OnRequest
    // relies on this when a handler throws after it has already answered.
    if (started_.exchange(true)) return;
    Run([status, headers = std::move(headers), body = std::move(body)](Conn<Socket>& c) mutable {
      c.WriteResponse(status, std::move(headers), std::move(body));
    });
  }
  void StartStream(int status, Headers headers) override {
    if (started_.exchange(true)) return;
    Run([status, headers = std::move(headers)](Conn<Socket>& c) mutable {
      c.StreamHead(status, std::move(headers));
    });
  }
  bool Write(std::string chunk) override {
    // The result says only whether the chunk was handed on, not that it was sent; false tells the
    // producer to stop.
    if (ctx_.Done()) return false;
    Run([chunk = std::move(chunk)](Conn<Socket>& c) mutable { c.StreamWrite(std::move(chunk)); });
    return true;
  }
  void End() override {
    Run([](Conn<Socket>& c) { c.StreamEnd(); });
  }
  void WhenFlushed(std::function<void()> fn) override {
    Run([fn = std::move(fn)](Conn<Socket>& c) mutable { c.WhenFlushed(std::move(fn)); });
  }
  void OnClose(std::function<void()> fn) override {
    auto weak = conn_;
    auto task = [weak, fn = std::move(fn)]() mutable {
      if (auto c = weak.lock()) {
        c->OnClose(std::move(fn));
      } else {
        fn();  // gone already: the connection will not call it
      }
    };
    if (loop_.OnLoopThread()) {
      task();
    } else {
      loop_.Post(std::move(task));
    }
  }
  const Context& Ctx() const override { return ctx_; }

 private:
  template <class Fn>
  void Run(Fn fn) {
    auto weak = conn_;
    auto task = [weak, fn = std::move(fn)]() mutable {
      if (auto c = weak.lock()) fn(*c);
    };
    // On the loop thread the call takes effect before it returns; from a worker it is queued, in
    // the order of that worker's calls.
    if (loop_.OnLoopThread()) {
      task();
    } else {
      loop_.Post(std::move(task));
    }
  }

  EventLoop& loop_;
  // Weak, so that a Reply which a handler keeps does not keep a closed connection with it.
  std::weak_ptr<Conn<Socket>> conn_;
  Context ctx_;
  std::atomic<bool> started_{false};
};

template <class Socket>
void Conn<Socket>::OnRequest(const beast::error_code& ec) {
  if (closed_) return;
  // Tested first: body_limit belongs to the same category as the parse errors and would otherwise
  // be answered with 400.
  if (ec == http::error::body_limit) {
    // The rest of the body is still unread, so no further request could be found on this
    // connection.
    keep_alive_ = false;
    WriteResponse(413, {{"Content-Type", "application/json"}},
                  "{\"error\":\"request body too large\"}\n");
    return;
  }
  // The category tells HTTP errors from socket errors. A client that hung up between requests
  // (end_of_stream) or within one (partial_message) gets no answer and falls through to Close.
  if (ec && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    // A request that does not parse gets told so before the connection goes.
    keep_alive_ = false;
    WriteResponse(400, {{"Content-Type", "application/json"}}, "{\"error\":\"bad request\"}\n");
    return;
  }
  if (ec) {
    Close();
    return;
  }
  auto& msg = parser_->get();
  // Set before the handler runs, because a handler that answers directly reaches WriteResponse
  // within that call.
  keep_alive_ = msg.keep_alive();
  HttpRequest req = detail::ToHttpRequest(msg);
  auto reply = std::make_shared<ReplyImpl<Socket>>(server_->loop, this->shared_from_this());
  try {
    // Runs on the loop thread: while a handler blocks, the loop's other connections and timers
    // stand still. Slow work goes to another thread, which keeps reply and answers later.
    server_->handler(req, reply);
  } catch (const std::exception&) {
    // A handler that fails unexpectedly costs its request only.
    reply->Send(500, {{"Content-Type", "application/json"}}, "{\"error\":\"internal error\"}\n");
  }
}

}  // namespace

template <class Acceptor>
void EventServer::Impl::Accept(Acceptor& acceptor) {
  // The acceptor is held by reference; self keeps the Impl whose vectors own it until the handler
  // has run.
  acceptor.async_accept([self = shared_from_this(), &acceptor](const beast::error_code& ec,
                                                              typename Acceptor::protocol_type::socket s) {
    if (self->closed) return;
    if (!ec) {
      if constexpr (std::is_same_v<typename Acceptor::protocol_type, tcp>) {
        beast::error_code ignored;
        // Small stream chunks go out at once instead of waiting for earlier data to be
        // acknowledged.
        s.set_option(tcp::no_delay(true), ignored);
      } else {
        // The socket's file is this user's alone; a peer of another user
        // (the file's mode loosened, a descriptor passed on) is not served.
        if (!PeerIsThisUser(s.native_handle())) {
          beast::error_code ignored;
          s.close(ignored);
          // Without this, one refused peer would end accepting on this listener.
          self->Accept(acceptor);
          return;
        }
      }
      using Socket = typename Acceptor::protocol_type::socket;
      auto conn = std::make_shared<Conn<Socket>>(self, std::move(s));
      self->conns.insert(conn);
      conn->Start();
    } else if (ec == asio::error::operation_aborted) {
      return;
    } else {
      // Out of descriptors, most likely: the connection stays queued, and
      // accepting again at once would spin the loop until one is freed.
      auto pause = std::make_shared<asio::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(100));
      // The handler captures its own timer, which would otherwise be destroyed, and the wait
      // cancelled, on return.
      pause->async_wait([self, &acceptor, pause](const beast::error_code&) {
        if (!self->closed) self->Accept(acceptor);
      });
      return;
    }
    self->Accept(acceptor);
  });
}

EventServer::EventServer(EventLoop& loop, AsyncHandler handler, EventServerOptions opts)
    : impl_(std::make_shared<Impl>(loop, std::move(handler), opts)) {}

// Listeners are closed first, so that no connection is added after the existing ones have been
// closed.
EventServer::~EventServer() {
  CloseListeners();
  std::promise<void> done;
  impl_->loop.Post([impl = impl_, &done] {
    // A copy, because Close erases from impl->conns during the iteration.
    auto conns = impl->conns;
    for (auto& c : conns) c->Close();
    done.set_value();
  });
  done.get_future().wait();
}

// Open connections are not closed here. Like the destructor and the two Listen methods, this waits
// for the loop thread: called on that thread, or after the loop has stopped, it would wait for
// ever.
void EventServer::CloseListeners() {
  std::promise<void> done;
  impl_->loop.Post([impl = impl_, &done] {
    // An accept that completed before the close still has its handler queued; the flag makes it
    // drop the socket.
    impl->closed = true;
    impl->stop.Cancel();
    beast::error_code ignored;
    for (auto& a : impl->unix_acceptors) a->close(ignored);
    for (auto& a : impl->tcp_acceptors) a->close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

Result<void> EventServer::ListenUnix(const std::string& path) {
  std::promise<Result<void>> done;
  // path and done can be captured by reference because the caller waits below until this has run.
  impl_->loop.Post([impl = impl_, &path, &done] {
    auto acceptor = std::make_unique<unix_socket::acceptor>(impl->loop.impl().io);
    beast::error_code ec;
    unix_socket::endpoint ep(path);
    acceptor->open(ep.protocol(), ec);
    // Creates the socket file and fails if the path already exists, so a leftover file must be
    // gone beforehand.
    if (!ec) acceptor->bind(ep, ec);
    // Done between bind and listen: nobody can connect until listen, and by then the mode is set.
    if (!ec) ::chmod(path.c_str(), 0600);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      done.set_value(Fail(Errorf("listen unix {}: {}", path, ec.message())));
      return;
    }
    // Accept refers to the acceptor itself, not to the unique_ptr, so the move into the vector
    // does not disturb it.
    impl->Accept(*acceptor);
    impl->unix_acceptors.push_back(std::move(acceptor));
    done.set_value({});
  });
  return done.get_future().get();
}

Result<uint16_t> EventServer::ListenTCP(const std::string& host, uint16_t port) {
  std::promise<Result<uint16_t>> done;
  impl_->loop.Post([impl = impl_, &host, port, &done] {
    auto acceptor = std::make_unique<tcp::acceptor>(impl->loop.impl().io);
    beast::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    tcp::endpoint ep(addr, port);
    if (!ec) acceptor->open(ep.protocol(), ec);
    // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      done.set_value(Fail(Errorf("listen tcp {}:{}: {}", host, port, ec.message())));
      return;
    }
    // With port 0 the system picks a free one, so the port in use is read back for the caller.
    uint16_t bound = acceptor->local_endpoint(ec).port();
    impl->Accept(*acceptor);
    impl->tcp_acceptors.push_back(std::move(acceptor));
    done.set_value(bound);
  });
  return done.get_future().get();
}

void ReplyWith(const Handler& handler, HttpRequest& req, const std::shared_ptr<Reply>& reply,
               Headers extra_headers) {
  // Collects what a synchronous handler writes, so that it goes out as one Send with a known
  // length.
  class Buffered : public ResponseWriter {
   public:
    void SetStatus(int status) override { status_ = status; }
    void SetHeader(std::string name, std::string value) override {
      headers_.emplace_back(std::move(name), std::move(value));
    }
    void Write(std::string_view data) override { body_.append(data); }
    bool Stream(std::string_view) override { return false; }
    int status_ = 200;
    Headers headers_;
    std::string body_;
  } w;
  try {
    handler(req, w);
  } catch (const std::exception&) {
    // Often run on a worker thread, where an escaping exception would end
    // the process: the request fails, the server goes on.
    w.status_ = 500;
    // Replaces the headers and body collected before the exception, so that no half-made answer is
    // sent.
    w.headers_ = {{"Content-Type", "application/json"}};
    w.body_ = "{\"error\":\"internal error\"}\n";
  }
  // Added last, so that they win over a header of the same name set by the handler.
  for (auto& h : extra_headers) w.headers_.push_back(std::move(h));
  reply->Send(w.status_, std::move(w.headers_), std::move(w.body_));
}

}  // namespace tarvale::net
