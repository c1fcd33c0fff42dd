// An HTTP/1.1 server that runs on one event-loop thread: Unix-socket and
// loopback TCP listeners, keep-alive, no thread per connection. A handler is
// called on the loop thread and must not block; it answers through its Reply,
// at once or later from any thread (work that blocks runs elsewhere and
// replies when done). Replies may also stream (server-sent events).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/net/http_server.h"

namespace tarvale::net {

class EventLoop;

// One request's answer. Thread-safe; the first of Send/StartStream wins.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void Send(int status, std::vector<std::pair<std::string, std::string>> headers,
                    std::string body) = 0;
  // The status line and headers go out with the first Write.
  virtual void StartStream(int status, std::vector<std::pair<std::string, std::string>> headers) = 0;
  // False once the client has gone.
  virtual bool Write(std::string chunk) = 0;
  // Ends a stream (the connection closes).
  virtual void End() = 0;
  // fn runs on the loop once everything written so far has gone out (at
  // once when nothing waits); never after the connection closed. A stream
  // that writes only from here keeps at most one chunk buffered.
  virtual void WhenFlushed(std::function<void()> fn) = 0;
  // fn runs on the loop when the connection closes (at once when it has).
  virtual void OnClose(std::function<void()> fn) = 0;
  // Cancelled when the client goes away or the server stops.
  virtual const Context& Ctx() const = 0;
};

using AsyncHandler = std::function<void(HttpRequest&, std::shared_ptr<Reply>)>;

// Runs a synchronous handler (a Router) on the reply's behalf: the writer's
// buffered reply, plus extra headers, is sent when the handler returns.
// Streaming is not offered.
void ReplyWith(const Handler& handler, HttpRequest& req, const std::shared_ptr<Reply>& reply,
               std::vector<std::pair<std::string, std::string>> extra_headers = {});

struct EventServerOptions {
  size_t max_body_bytes = 1 << 20;
  // A connection that sends no complete request for this long is closed.
  std::chrono::seconds idle_timeout{30};
};

class EventServer {
 public:
  EventServer(EventLoop& loop, AsyncHandler handler, EventServerOptions opts = {});
  ~EventServer();  // closes listeners and connections (call on any thread but the loop's)
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  // Listens on a Unix socket (the file must not exist) with mode 0600.
  Result<void> ListenUnix(const std::string& path);
  // Listens on host:port; returns the bound port.
  Result<uint16_t> ListenTCP(const std::string& host, uint16_t port);
  // Closes the listeners; open connections end once their reply is sent,
  // streams when their context ends.
  void CloseListeners();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The thread and timers of the event loop.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();  // stops and joins
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void Post(std::function<void()> fn);
  // Calls fn on the loop every period (first after one period) until the
  // returned handle is destroyed or Stop.
  class Ticker {
   public:
    virtual ~Ticker() = default;
  };
  std::unique_ptr<Ticker> Every(std::chrono::milliseconds period, std::function<void()> fn);
  // A one-shot timer: fn runs on the loop delay after each Arm (from any
  // thread; arming again replaces a pending wait), never after destruction.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void Arm(std::chrono::milliseconds delay) = 0;
  };
  std::unique_ptr<Timer> NewTimer(std::function<void()> fn);
  void Stop();
  bool OnLoopThread() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvale::net
