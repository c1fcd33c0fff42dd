#include "libs/net/websocket.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "libs/base/strings.h"
#include "libs/net/client_common.h"
#include "libs/net/url.h"
#include "libs/net/websocket_accept.h"

namespace tarvale::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using LocalSocket = asio::local::stream_protocol::socket;

namespace {

// Size of each pump buffer, and so the largest outgoing message: a caller's write of 100000 bytes
// leaves as at least two.
constexpr size_t kChunk = 64 * 1024;

// These overloads reach the TCP socket under either stream type, so Teardown can cut the
// connection without a TLS closing exchange.
tcp::socket& Lowest(tcp::socket& s) { return s; }
tcp::socket& Lowest(TlsStream& s) { return s.next_layer(); }

// Element 0 becomes the caller's end and element 1 the pump's; a constructed PipeImpl owns both.
Result<std::array<int, 2>> SocketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Fail(Errorf("socketpair: {}", std::strerror(errno)));
  }
  return std::array<int, 2>{sv[0], sv[1]};
}

// Moves bytes between the WebSocket and the pump's end of the socketpair. All
// handlers run on the one thread that runs io, so no locking is needed. On a
// shared loop every handler holds the pump (and through owner the connection)
// alive, since its pipe may go while they are pending.
template <class Next>
class Pump : public std::enable_shared_from_this<Pump<Next>> {
 public:
  Pump(asio::io_context& io, Next& next, int local_fd, std::shared_ptr<void> owner, bool shared)
      : owner_(std::move(owner)), shared_(shared), ws_(next), local_(io) {
    local_.assign(asio::local::stream_protocol(), local_fd);
  }

  websocket::stream<Next&>& ws() { return ws_; }

  // Only queues the first read of each direction; nothing moves until a thread runs io.
  void Start() {
    // The caller's bytes need not be UTF-8, which text messages would require.
    ws_.binary(true);
    // Each write then leaves as a single frame.
    ws_.auto_fragment(false);
    ws_.read_message_max(0);  // data is streamed through a fixed buffer
    // The stream ends at the close frame, not when the peer finally drops TCP.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) EndDownstream();
    });
    ReadRemote();
    ReadLocal();
  }

  // Cuts the network connection (no close frame) and the pump's end.
  void Teardown() {
    // Both loops' pending operations now complete with errors, so neither starts another read.
    // Errors are ignored because Teardown can run several times, from either loop and again from
    // Close.
    beast::error_code ignored;
    Lowest(ws_.next_layer()).shutdown(tcp::socket::shutdown_both, ignored);
    local_.close(ignored);
  }

  // Teardown that also ends whatever is pending, for a loop that keeps running.
  void Abort() {
    Teardown();
    beast::error_code ignored;
    Lowest(ws_.next_layer()).close(ignored);
  }

 private:
  std::shared_ptr<Pump> Keep() { return shared_ ? this->shared_from_this() : nullptr; }

  void ReadRemote() {
    ws_.async_read_some(asio::buffer(in_), [this, keep = Keep()](beast::error_code ec, size_t n) {
      if (ec) return EndDownstream();
      asio::async_write(local_, asio::buffer(in_.data(), n),
                        [this, keep](beast::error_code ec, size_t) {
                          if (ec) return Teardown();
                          ReadRemote();
                        });
    });
  }

  // The caller reads EOF; its writes still go out until they fail.
  void EndDownstream() {
    beast::error_code ignored;
    // Only the sending half is shut, so ReadLocal can go on reading. Bytes already in the
    // socketpair are still delivered before the EOF. The close callback runs while ws_ is being
    // read, when no write to local_ is pending, so no chunk is cut short.
    local_.shutdown(LocalSocket::shutdown_send, ignored);
  }

  void ReadLocal() {
    local_.async_read_some(asio::buffer(out_), [this, keep = Keep()](beast::error_code ec, size_t n) {
      if (ec) return Teardown();  // the caller is done writing
      ws_.async_write(asio::buffer(out_.data(), n), [this, keep](beast::error_code ec, size_t) {
        if (ec) return Teardown();
        ReadLocal();
      });
    });
  }

  std::shared_ptr<void> owner_;  // first: destroyed after everything using it
  bool shared_;
  websocket::stream<Next&> ws_;
  LocalSocket local_;
  std::array<char, kChunk> in_;
  std::array<char, kChunk> out_;
};

}  // namespace

struct SharedLoop::Impl {
  Impl() {
    // Signals belong to the program's other threads.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    thread = std::thread([this] {
      current = this;
      io.run();
    });
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  ~Impl() {
    work.reset();
    io.stop();
    thread.join();
  }
  bool RunsHere() const { return current == this; }

  static thread_local const Impl* current;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;  // last: started once the rest exists
};

thread_local const SharedLoop::Impl* SharedLoop::Impl::current = nullptr;

SharedLoop::SharedLoop() : impl_(std::make_unique<Impl>()) {}
SharedLoop::~SharedLoop() = default;

namespace {

template <class Next>
class PipeImpl final : public WebSocketPipe {
 public:
  // owner keeps alive what io and next belong to (the client's connection);
  // shared, when set, is the loop that runs io.
  PipeImpl(asio::io_context& io, Next& next, std::array<int, 2> fds, std::shared_ptr<void> owner,
           SharedLoop* shared = nullptr)
      : io_(io),
        shared_(shared),
        caller_fd_(fds[0]),
        pump_(std::make_shared<Pump<Next>>(io, next, fds[1], std::move(owner), shared != nullptr)) {}

  ~PipeImpl() override {
    // Joins the thread before the members it uses go away; destroying a joinable std::thread would
    // also end the process.
    Close();
    ::close(caller_fd_);
  }

  int fd() const override { return caller_fd_; }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (shared_ && started_) {
      // The pump belongs to the loop's thread: it is stopped there.
      if (shared_->impl().RunsHere()) return pump_->Abort();
      std::promise<void> done;
      asio::post(io_, [pump = pump_, &done] {
        pump->Abort();
        done.set_value();
      });
      done.get_future().wait();
      return;
    }
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
    }
    pump_->Teardown();
  }

  Pump<Next>& pump() { return *pump_; }

  void Run() {
    std::lock_guard lock(mu_);
    if (shared_) {
      started_ = true;
      asio::post(io_, [pump = pump_] { pump->Start(); });
      return;
    }
    pump_->Start();
    thread_ = std::thread([this] { io_.run(); });
  }

 private:
  asio::io_context& io_;
  SharedLoop* shared_;
  int caller_fd_;
  std::shared_ptr<Pump<Next>> pump_;
  std::mutex mu_;  // guards closed_, started_ and thread_ against concurrent Close calls
  bool closed_ = false;
  bool started_ = false;
  std::thread thread_;
};

// Bounds the blocking steps of a dial: when the time is up it shuts the
// watched socket down, which makes the blocked call return with an error.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mu_);
          // True means Stop came first; false means the limit passed with done_ still unset.
          if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
          fired_ = true;
          // shutdown, unlike close, keeps the descriptor number reserved while another thread is
          // blocked on it.
          if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }) {}
  ~Watchdog() { Stop(); }

  // Replaces the watched descriptor; -1 means none. If the limit passed while nothing was watched,
  // for example during name lookup, the new socket is shut down here.
  void Watch(int fd) {
    std::lock_guard lock(mu_);
    fd_ = fd;
    if (fired_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  bool Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that the wake-up cannot fall between the thread's check of done_ and
      // its sleep.
      done_ = true;
    }
    cv_.notify_all();
    // After the join the watchdog can no longer touch a socket, and Fired gives its final answer.
    // Calling Stop again, as the destructor does, has no effect.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;  // guards fd_, fired_, done_
  std::condition_variable cv_;
  int fd_ = -1;
  bool fired_ = false;
  bool done_ = false;
  std::thread thread_;
};

// 15000 ms gives "15s", 1500 ms gives "1500ms".
std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

struct ClientConn {
  explicit ClientConn(SharedLoop* shared)
      : own_io(shared ? nullptr : std::make_unique<asio::io_context>()),
        io(shared ? shared->impl().io : *own_io) {}
  std::unique_ptr<asio::io_context> own_io;  // without a shared loop
  asio::io_context& io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  tcp::socket socket{io};
  std::optional<TlsStream> tls_stream;
};

Result<void> ConnectTcp(ClientConn& c, Watchdog& wd, const std::string& host,
                        const std::string& port) {
  beast::error_code ec;
  tcp::resolver resolver(c.io);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return Fail(Errorf("dial tcp: lookup {}: {}", host, ec.message()));
  // Addresses are tried in the resolver's order until one connects; ec then holds the last failure
  // for the final message. A connected socket stays watched, so the later handshakes are bounded
  // too.
  for (const auto& entry : endpoints) {
    c.socket.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    wd.Watch(c.socket.native_handle());
    c.socket.connect(entry.endpoint(), ec);
    if (!ec) {
      // Keystrokes and their echoes are small writes: without this, Nagle's
      // algorithm holds one back until the peer's delayed ACK (40 ms).
      c.socket.set_option(tcp::no_delay(true), ec);
      return {};
    }
    // Must precede close: the number may be reused at once, and the watchdog would then shut down
    // an unrelated socket.
    wd.Watch(-1);
    beast::error_code ignored;
    c.socket.close(ignored);
  }
  return Fail(Errorf("dial tcp {}: {}", internal::HostPort(host, port), ec.message()));
}

Result<void> ProxyConnect(ClientConn& c, const std::string& target,
                          const std::string& authorization) {
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!authorization.empty()) request += "Proxy-Authorization: " + authorization + "\r\n";
  request += "\r\n";
  beast::error_code ec;
  asio::write(c.socket, asio::buffer(request), ec);
  if (ec) return Fail(Errorf("proxy CONNECT {}: {}", target, ec.message()));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT reply has no body, whatever its headers say
  http::read_header(c.socket, buffer, parser, ec);
  if (ec) return Fail(Errorf("proxy CONNECT {}: {}", target, ec.message()));
  const auto& res = parser.get();
  // Integer division accepts 200 to 299; 407 gives 4 and fails.
  if (res.result_int() / 100 != 2) {
    return Fail(
        Errorf("proxy CONNECT {}: {} {}", target, res.result_int(), std::string(res.reason())));
  }
  return {};
}

Result<void> TlsHandshake(ClientConn& c, const std::string& hostname, bool insecure) {
  if (!insecure) {
    if (auto r = internal::LoadSystemRoots(c.tls); !r) return r;
  }
  // The socket moves into the TLS stream, so c.socket must not be used afterwards. Its descriptor
  // stays the same, and the watchdog still covers the handshake.
  auto& s = c.tls_stream.emplace(std::move(c.socket), c.tls);
  internal::PrepareClientTls(s, hostname, insecure);
  beast::error_code ec;
  s.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return Fail(Errorf("tls handshake: {}", ec.message()));
  return {};
}

template <class Next>
Result<void> Handshake(PipeImpl<Next>& pipe, const std::string& host, const std::string& target) {
  websocket::response_type res;
  beast::error_code ec;
  pipe.pump().ws().handshake(res, host, target, ec);
  if (!ec) return {};
  // Any status but 101 is the server's refusal and is reported as such. An empty reason phrase is
  // filled with the standard one, so a bare 403 reads "bad handshake: 403 Forbidden".
  if (res.result_int() != 0 && res.result() != http::status::switching_protocols) {
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
    return Fail(Errorf("bad handshake: {} {}", res.result_int(), reason));
  }
  return Fail(Errorf("websocket handshake: {}", ec.message()));
}

Result<std::unique_ptr<WebSocketPipe>> Dial(const std::string& url,
                                            const WebSocketDialOptions& opts, Watchdog& wd) {
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  bool tls = parsed->scheme == "wss";
  if (!tls && parsed->scheme != "ws")
    return Fail(Errorf("unsupported scheme \"{}\"", parsed->scheme));
  // Without the query: it may carry a token.
  if (parsed->hostname.empty()) return Fail(Errorf("no host in \"{}\"", url.substr(0, url.find('?'))));
  std::string port = parsed->port.empty() ? (tls ? "443" : "80") : parsed->port;

  ProxyConfig proxies = opts.proxy ? *opts.proxy : ProxyConfigFromEnvironment();
  std::string proxy = ProxyFor(proxies, tls, parsed->hostname, port);

  auto conn = std::make_shared<ClientConn>(opts.loop);
  if (proxy.empty()) {
    if (auto r = ConnectTcp(*conn, wd, parsed->hostname, port); !r) return Fail(r.error());
  } else {
    if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
    auto purl = ParseURL(proxy);
    if (!purl) return Fail(Errorf("proxy: {}", purl.error()));
    if (purl->scheme != "http")
      return Fail(Errorf("proxy: unsupported scheme \"{}\"", purl->scheme));
    std::string pport = purl->port.empty() ? "1080" : purl->port;
    if (auto r = ConnectTcp(*conn, wd, purl->hostname, pport); !r)
      return Fail(Errorf("proxy: {}", r.error()));
    if (auto r = ProxyConnect(*conn, internal::HostPort(parsed->hostname, port), internal::ProxyAuthorization(*purl));
        !r) {
      return Fail(r.error());
    }
  }

  auto fds = SocketPair();
  if (!fds) return Fail(fds.error());
  std::string target = parsed->RequestTarget();
  if (tls) {
    if (auto r = TlsHandshake(*conn, parsed->hostname, opts.insecure); !r) return Fail(r.error());
    auto pipe = std::make_unique<PipeImpl<TlsStream>>(conn->io, *conn->tls_stream, *fds, conn, opts.loop);
    if (auto r = Handshake(*pipe, parsed->host, target); !r) return Fail(r.error());
    pipe->Run();
    return pipe;
  }
  auto pipe = std::make_unique<PipeImpl<tcp::socket>>(conn->io, conn->socket, *fds, conn, opts.loop);
  if (auto r = Handshake(*pipe, parsed->host, target); !r) return Fail(r.error());
  pipe->Run();
  return pipe;
}

template <class Next>
Result<std::unique_ptr<WebSocketPipe>> Accept(asio::io_context& io, Next& stream,
                                              const detail::UpgradeRequest& req) {
  auto fds = SocketPair();
  if (!fds) return Fail(fds.error());
  // There is no owner here: io and stream belong to the server's connection.
  auto pipe = std::make_unique<PipeImpl<Next>>(io, stream, *fds, nullptr);
  beast::error_code ec;
  pipe->pump().ws().accept(req, ec);
  if (ec) return Fail(Errorf("websocket accept: {}", ec.message()));
  pipe->Run();
  return pipe;
}

}  // namespace

Result<std::unique_ptr<WebSocketPipe>> DialWebSocket(const std::string& url,
                                                     const WebSocketDialOptions& opts) {
  // Started before Dial, so parsing, proxy choice and lookup count towards the limit.
  Watchdog wd(opts.handshake_timeout);
  Result<std::unique_ptr<WebSocketPipe>> result;
  try {
    result = Dial(url, opts, wd);
  } catch (const std::exception& e) {
    result = Fail(Errorf("{}", e.what()));
  }
  // Must precede Fired: otherwise the limit could pass between the check and the return, and shut
  // down a pipe already reported as good.
  wd.Stop();
  // Overrides whatever Dial returned. Its error would only describe the forced shutdown, and even
  // a finished pipe has had its socket shut down; it is destroyed with result.
  if (wd.Fired()) {
    return Fail(
        Errorf("handshake not completed within {}", FormatDuration(opts.handshake_timeout)));
  }
  return result;
}

namespace detail {

Result<std::unique_ptr<WebSocketPipe>> AcceptWebSocket(asio::io_context& io, tcp::socket& stream,
                                                       const UpgradeRequest& req) {
  return Accept(io, stream, req);
}

Result<std::unique_ptr<WebSocketPipe>> AcceptWebSocket(asio::io_context& io, TlsStream& stream,
                                                       const UpgradeRequest& req) {
  return Accept(io, stream, req);
}

}  // namespace detail

}  // namespace tarvale::net
