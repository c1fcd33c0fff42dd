/*
 * Runs a blocking HTTP/1.1 server: one thread accepts, and each connection gets a thread that
 * reads a request, calls the handler and writes the reply until the connection ends. Plain and TLS
 * sockets go through the same templated loop. The handler fills a Writer, whose buffered reply
 * goes out after the handler returns, unless it streamed or upgraded the connection, which then
 * can't carry another request. The threads share the stopping flag and a list of connections whose
 * descriptors are guarded by a mutex, so that stopping can shut sockets down from outside.
 */
#include "libs/net/http_server.h"

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <sys/socket.h>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "libs/net/http_common.h"
#include "libs/net/peer.h"
#include "libs/net/websocket_accept.h"

namespace tarvale::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// 256 << 20 is 268,435,456 bytes (256 MiB); the parser reports an error for a longer body, which
// Serve answers with 400.
constexpr size_t kBodyLimit = 256u << 20;

// Collects one reply for one request. S is the plain socket or the TLS stream; the stream, io
// context and request are borrowed and must outlive the writer.
template <typename S>
class Writer : public ResponseWriter {
 public:
  Writer(S& stream, asio::io_context& io, const http::request<http::string_body>& request)
      : stream_(stream), io_(io), request_(request) {}
  void SetStatus(int status) override { status_ = status; }
  void SetHeader(std::string name, std::string value) override {
    headers_.emplace_back(std::move(name), std::move(value));
  }
  void Write(std::string_view data) override { body_.append(data); }
  // The first call sends the head even when data is empty, so a handler can open the stream before
  // it has anything to say. Text buffered with Write is not sent once streaming has begun.
  bool Stream(std::string_view data) override {
    if (broken_) return false;
    beast::error_code ec;
    if (!streamed_) {
      // Set before the write, so that even a failed head keeps Serve from sending a second,
      // buffered reply.
      streamed_ = true;
      std::string head = detail::StreamHead(status_, headers_);
      asio::write(stream_, asio::buffer(head), ec);
      if (ec) return !(broken_ = true);
    }
    if (!data.empty()) asio::write(stream_, asio::buffer(data.data(), data.size()), ec);
    if (ec) broken_ = true;
    return !broken_;
  }

  Result<std::unique_ptr<WebSocketPipe>> UpgradeWebSocket() override {
    if (streamed_ || upgraded_) return Fail("websocket upgrade: reply already started");
    if (!boost::beast::websocket::is_upgrade(request_)) {
      return Fail("websocket upgrade: not an upgrade request");
    }
    upgraded_ = true;  // even a failed handshake leaves the connection unusable for HTTP
    return detail::AcceptWebSocket(io_, stream_, request_);
  }

  bool streamed() const { return streamed_; }
  bool upgraded() const { return upgraded_; }
  // Drops a half-built reply so that an error can replace it; the flags stay, since what was sent
  // can't be taken back.
  void Reset() {
    status_ = 200;
    headers_.clear();
    body_.clear();
  }
  // Moves the buffered body out, so it works once per reply. A header set twice keeps its last
  // value here.
  http::response<http::string_body> Build(unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(status_), version};
    for (const auto& [k, v] : headers_) res.set(k, v);
    res.body() = std::move(body_);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
  }

 private:
  S& stream_;
  asio::io_context& io_;
  const http::request<http::string_body>& request_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool streamed_ = false;
  bool broken_ = false;
  bool upgraded_ = false;
};

template <typename Stream>
void Serve(Stream& stream, asio::io_context& io, const Handler& handler, const std::string& remote, int peer_uid,
           const std::atomic<bool>& stopping) {
  // Lives across requests: a read may already take in the start of the next request, and those
  // bytes must be kept for the next round.
  beast::flat_buffer buffer;
  while (!stopping) {
    // A parser handles a single message, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) return;
    if (ec) {
      // Malformed request: answer once and close, like any HTTP server.
      if (&ec.category() == &http::make_error_code(http::error::bad_target).category()) {
        http::response<http::string_body> res{http::status::bad_request, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"error":"bad request"})";
        res.keep_alive(false);
        res.prepare_payload();
        beast::error_code ignored;
        http::write(stream, res, ignored);
      }
      return;
    }
    auto& msg = parser.get();
    // Moves the body out of msg; its headers and version stay for the upgrade check, the
    // keep-alive decision and the reply.
    HttpRequest req = detail::ToHttpRequest(msg);
    req.remote = remote;
    req.peer_uid = peer_uid;
    Writer<Stream> writer(stream, io, msg);
    try {
      handler(req, writer);
    } catch (const std::exception& e) {
      // After a streamed head the status can't change any more, so the exception merely ends the
      // connection below. After an upgrade the error is buffered but never sent.
      if (!writer.streamed()) {
        writer.Reset();
        WriteError(writer, 500, std::string("internal error: ") + e.what());
      }
    }
    if (writer.streamed() || writer.upgraded()) return;
    bool keep_alive = msg.keep_alive();
    auto res = writer.Build(msg.version(), keep_alive);
    http::write(stream, res, ec);
    if (ec || !keep_alive) return;
  }
}

}  // namespace

// State shared by the accept thread, the connection threads and the caller of Stop.
struct HttpServer::Impl {
  ServerOptions options;
  Handler handler;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  uint16_t port = 0;

  struct Conn {
    std::thread thread;
    // The last thing a connection thread sets, so joining a done thread hardly waits.
    std::atomic<bool> done{false};
    int fd = -1;  // -1 once the connection closes its socket (under mu)
  };
  std::mutex mu;  // guards conns and their fd
  // A list, because each thread keeps a reference to its Conn while others are added and erased.
  std::list<Conn> conns;

  // Joins and removes finished connections. It runs at each accept, so ended threads don't pile up
  // on a busy server.
  void Reap() {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void AcceptLoop() {
    while (!stopping) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor->accept(socket, ec);
      // Checked before the error: Stop wakes a blocked accept by shutting the listening socket
      // down, and that must end the loop rather than retry.
      if (stopping) return;
      if (ec) continue;
      // Small writes (an upgraded stream's frames, short replies) must not wait
      // for the peer's delayed acknowledgement.
      socket.set_option(tcp::no_delay(true), ec);
      Reap();
      // Held until the thread object is stored, so that nobody walking the list sees an entry
      // without its thread.
      std::lock_guard lock(mu);
      Conn& conn = conns.emplace_back();
      conn.fd = socket.native_handle();
      conn.thread = std::thread([this, &conn, accepted = std::move(socket)]() mutable {
        beast::error_code ignored;
        // A connection of its own lets a WebSocket upgrade run this
        // connection's asynchronous pump without touching the others.
        asio::io_context conn_io;
        // A socket can't change its io context, so the descriptor is released from the server's
        // and assigned to a new socket on conn_io. The protocol is read first because assign needs
        // it.
        auto protocol = accepted.local_endpoint(ignored).protocol();
        auto handle = accepted.release(ignored);
        tcp::socket s(conn_io);
        if (!ignored) s.assign(protocol, handle, ignored);
        if (ignored) {
          conn.done = true;
          return;
        }
        // Stop may shut the fd down until then: its number must not be
        // reused by anything else meanwhile.
        auto close = [&](tcp::socket& sock) {
          std::lock_guard lock(mu);
          // Cleared under the same lock as the close, so Stop sees either a descriptor that is
          // still open or -1.
          conn.fd = -1;
          sock.close(ignored);
        };
        std::string remote = s.remote_endpoint(ignored).address().to_string();
        // Looked up once per connection; all its requests carry the same user.
        const int peer_uid = options.peer_owner ? LoopbackPeerUID(s.native_handle()) : -1;
        if (tls) {
          asio::ssl::stream<tcp::socket> stream(std::move(s), *tls);
          // The handshake runs on the connection's own thread, so a slow client doesn't hold up
          // accepting.
          stream.handshake(asio::ssl::stream_base::server, ignored);
          if (!ignored) {
            Serve(stream, conn_io, handler, remote, peer_uid, stopping);
            stream.shutdown(ignored);
          }
          stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
          close(stream.next_layer());
        } else {
          Serve(s, conn_io, handler, remote, peer_uid, stopping);
          s.shutdown(tcp::socket::shutdown_both, ignored);
          close(s);
        }
        conn.done = true;
      });
    }
  }
};

HttpServer::HttpServer(ServerOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() { Stop(); }

// Bad PEM data, an unparsable host or a port in use all throw inside the try and come back as one
// error. The accept thread starts only after that, so a failed Start leaves none running.
Result<void> HttpServer::Start() {
  auto& im = *impl_;
  try {
    if (!im.options.tls_cert_pem.empty()) {
      im.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      im.tls->use_certificate_chain(asio::buffer(im.options.tls_cert_pem));
      im.tls->use_private_key(asio::buffer(im.options.tls_key_pem), asio::ssl::context::pem);
    }
    auto addr = asio::ip::make_address(im.options.host);
    im.acceptor = std::make_unique<tcp::acceptor>(im.io, tcp::endpoint(addr, im.options.port));
    // Asks the socket, since a requested port of 0 makes the system choose one.
    im.port = im.acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    return Fail(Errorf("listen on {}:{}: {}", im.options.host, im.options.port, e.what()));
  }
  im.accept_thread = std::thread([&im] { im.AcceptLoop(); });
  return {};
}

void HttpServer::Stop() {
  auto& im = *impl_;
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (im.stopping.exchange(true)) return;
  // There is no acceptor when Start was never called or failed before listening.
  if (im.acceptor) ::shutdown(im.acceptor->native_handle(), SHUT_RDWR);
  if (im.accept_thread.joinable()) im.accept_thread.join();
  // Closing only the read side first lets a reply that is being written finish;
  // connections still busy after a grace period (streams) are cut.
  {
    std::lock_guard lock(im.mu);
    for (auto& c : im.conns) {
      // A thread waiting for its next request reads end of file and leaves its loop, so idle
      // connections finish early in the grace period.
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RD);
    }
  }
  auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < grace) {
    bool all_done = true;
    {
      std::lock_guard lock(im.mu);
      for (auto& c : im.conns) all_done = all_done && c.done;
    }
    if (all_done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(im.mu);
  for (auto& c : im.conns) {
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  for (auto& c : im.conns) c.thread.join();
  im.conns.clear();
}

// The default for writers without a connection to hand over; it sends nothing.
Result<std::unique_ptr<WebSocketPipe>> ResponseWriter::UpgradeWebSocket() {
  return Fail("websocket upgrade: not supported by this writer");
}

uint16_t HttpServer::Port() const { return impl_->port; }

// Meaningful after a successful Start: until then the port is 0 and the scheme is http, even with
// a certificate configured.
std::string HttpServer::URL() const {
  return fmt::format("{}://{}:{}", impl_->tls ? "https" : "http", impl_->options.host, impl_->port);
}

}  // namespace tarvale::net
