#include "libs/net/http_client.h"

#include <array>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "libs/base/strings.h"
#include "libs/net/client_common.h"
#include "libs/net/proxy.h"
#include "libs/net/url.h"

namespace tarvale::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using LocalSocket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

struct HttpClient::Conn {
  std::string key;
  asio::io_context io{1};
  // Made only for https: a TLS context costs more than a loopback request.
  std::optional<asio::ssl::context> tls;
  tcp::socket socket{io};
  std::optional<TlsStream> tls_stream;
  std::optional<LocalSocket> local;
  beast::flat_buffer buffer;

  // Ends whatever the connection is doing: pending operations fail.
  void Cut() {
    beast::error_code ignored;
    if (local) {
      local->shutdown(LocalSocket::shutdown_both, ignored);
      local->close(ignored);
      return;
    }
    // Once TLS is set up the plain socket has been moved into the stream and is empty, so the live
    // one has to be reached through it.
    tcp::socket& s = tls_stream ? tls_stream->next_layer() : socket;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

  // Calls f with the transport in use. It is compiled for all three stream types, and f must
  // return the same type for each.
  template <class F>
  auto With(F&& f) {
    if (local) return f(*local);
    if (tls_stream) return f(*tls_stream);
    return f(socket);
  }
};

namespace {

constexpr auto kDefaultConnectTimeout = std::chrono::seconds(30);

struct Deadline {
  // Empty means no limit, which is what After gives for a duration of zero or less.
  std::optional<Clock::time_point> at;

  static Deadline After(std::chrono::milliseconds d) {
    if (d.count() <= 0) return {};
    return {Clock::now() + d};
  }
  bool Passed() const { return at && Clock::now() >= *at; }
  // An empty deadline gives way to the other: no overall limit and 30 s to connect gives 30 s,
  // while 10 s overall and 30 s to connect gives 10 s.
  Deadline Sooner(const Deadline& other) const {
    if (!at) return other;
    if (!other.at) return *this;
    return {std::min(*at, *other.at)};
  }
};

// Runs the asynchronous operation that start begins on the connection's own
// loop until it completes or the deadline passes; then the connection is cut.
template <class Start>
beast::error_code Run(HttpClient::Conn& c, const Deadline& d, Start&& start) {
  // Stays empty until the handler has run, which is how completion is told from a passed deadline.
  std::optional<beast::error_code> result;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  // A loop that has run out of work counts as stopped, and without the restart it would return at
  // once on the connection's second operation.
  c.io.restart();
  if (d.at) {
    c.io.run_until(*d.at);
  } else {
    c.io.run();
  }
  if (result) return *result;
  // The pending handler refers to the local result and to the caller's buffers, so it must finish
  // before this function returns. Cutting the socket makes the operation fail quickly and the
  // second run carries that through. The connection is unusable afterwards.
  c.Cut();
  c.io.restart();
  c.io.run();
  return asio::error::timed_out;
}

std::string Text(const beast::error_code& ec) {
  if (ec == asio::error::timed_out) return "timed out";
  return ToLower(ec.message());
}

struct Target {
  bool tls = false;
  std::string hostname, port;
  std::string host_header;     // host[:port] as the URL names it
  std::string request_target;  // origin form, or the absolute URL through a plain proxy
  std::optional<URL> proxy;
  std::string key;  // connections with the same key are interchangeable
};

Result<Target> Plan(const OutgoingRequest& req) {
  auto url = ParseURL(req.url);
  if (!url) return Fail(url.error());
  Target t;
  if (url->scheme != "http" && url->scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme {}", Quote(url->scheme)));
  }
  t.tls = url->scheme == "https";
  // With a Unix socket the URL's host does not decide where to connect, so it may be missing.
  if (url->hostname.empty() && req.unix_socket.empty()) return Fail(Error("http: no host in request URL"));
  t.hostname = url->hostname;
  // An explicit port wins; otherwise https gets 443 and http gets 80.
  t.port = url->port.empty() ? (t.tls ? "443" : "80") : url->port;
  t.host_header = url->host;
  t.request_target = url->RequestTarget();
  std::string proxy;
  // Requests to a Unix socket do not consult the proxy settings at all.
  if (req.unix_socket.empty()) proxy = ProxyFor(ProxyConfigFromEnvironment(), t.tls, t.hostname, t.port);
  if (!proxy.empty()) {
    if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
    auto purl = ParseURL(proxy);
    if (!purl) return Fail(Errorf("proxy: {}", purl.error()));
    if (purl->scheme != "http") return Fail(Errorf("proxy: unsupported scheme {}", Quote(purl->scheme)));
    if (purl->port.empty()) purl->port = "1080";
    t.proxy = std::move(*purl);
    // A plain request goes to the proxy whole; a TLS one through a tunnel.
    if (!t.tls) t.request_target = url->scheme + "://" + url->host + url->RequestTarget();
  }
  // Holds everything that shapes a connection. The insecure setting is part of it so that a
  // connection opened with that setting is not handed to a request without it. The proxy is there
  // in its completed form, with the scheme added.
  t.key = fmt::format("{}|{}|{}|{}|{}|{}", req.unix_socket, url->scheme, t.hostname, t.port,
                      proxy, req.insecure);
  return t;
}

bool ValidHeaderValue(std::string_view v) {
  for (char c : v) {
    // The cast matters for bytes from 0x80 up: where char is signed they are negative and would be
    // refused as control characters. With it UTF-8 text passes, while CR and LF are refused, since
    // they would end the header and begin another.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

struct Prepared {
  Target target;
  http::request<http::string_body> msg;
};

Result<http::request<http::string_body>> Build(const OutgoingRequest& req, const Target& t);

// Where the request goes and the message that goes there.
Result<Prepared> Prepare(const OutgoingRequest& req) {
  auto target = Plan(req);
  if (!target) return Fail(target.error());
  auto msg = Build(req, *target);
  if (!msg) return Fail(msg.error());
  return Prepared{std::move(*target), std::move(*msg)};
}

Result<http::request<http::string_body>> Build(const OutgoingRequest& req, const Target& t) {
  http::request<http::string_body> msg;
  msg.version(11);
  msg.method_string(req.method);
  msg.target(t.request_target);
  // Set before the caller's headers, so a Host among those replaces it. A request to a Unix socket
  // may have no host in its URL and then gets localhost.
  msg.set(http::field::host, t.host_header.empty() ? "localhost" : t.host_header);
  bool has_accept = false;
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderValue(value) || !ValidHeaderValue(name) || name.empty()) {
      return Fail(Errorf("invalid value for header {}", Quote(name)));
    }
    has_accept |= ToLower(name) == "accept";
    msg.set(name, value);
  }
  if (!has_accept) msg.set(http::field::accept, "*/*");
  // Only for plain requests, which the proxy reads itself. For TLS the credentials go into the
  // CONNECT request, so the destination server does not receive them.
  if (t.proxy && !t.tls) {
    if (auto auth = internal::ProxyAuthorization(*t.proxy); !auth.empty()) msg.set(http::field::proxy_authorization, auth);
  }
  // A POST without a body still goes through prepare_payload, which gives it Content-Length: 0; a
  // GET without one gets no body fields.
  if (req.has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    msg.body() = req.body;
    msg.prepare_payload();
  }
  return msg;
}

// Asks the proxy for a tunnel over the plain socket; TLS is then set up through it. Must run after
// the TCP connect and before the socket is moved into the TLS stream.
Result<void> ProxyConnect(HttpClient::Conn& c, const Target& t, const Deadline& d) {
  const std::string target = internal::HostPort(t.hostname, t.port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (auto auth = internal::ProxyAuthorization(*t.proxy); !auth.empty()) {
    request += "Proxy-Authorization: " + auth + "\r\n";
  }
  request += "\r\n";
  auto ec = Run(c, d, [&](auto handler) { asio::async_write(c.socket, asio::buffer(request), handler); });
  if (ec) return Fail(Errorf("proxy CONNECT {}: {}", target, Text(ec)));
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT reply has no body, whatever its headers say
  ec = Run(c, d, [&](auto handler) { http::async_read_header(c.socket, c.buffer, parser, handler); });
  if (ec) return Fail(Errorf("proxy CONNECT {}: {}", target, Text(ec)));
  // The same buffer later takes the decrypted replies, so nothing from the proxy may be left in
  // it.
  c.buffer.consume(c.buffer.size());
  const auto& res = parser.get();
  // Integer division accepts the whole 2xx range: 204 / 100 is 2, while 407 / 100 is 4 and fails.
  if (res.result_int() / 100 != 2) {
    return Fail(Errorf("proxy CONNECT {}: {} {}", target, res.result_int(), std::string(res.reason())));
  }
  return {};
}

Result<std::unique_ptr<HttpClient::Conn>> Dial(const OutgoingRequest& req, const Target& t, const Deadline& overall) {
  auto c = std::make_unique<HttpClient::Conn>();
  c->key = t.key;
  const Deadline d = overall.Sooner(
      Deadline::After(req.connect_timeout.count() > 0 ? req.connect_timeout : kDefaultConnectTimeout));
  beast::error_code ec;
  if (!req.unix_socket.empty()) {
    c->local.emplace(c->io);
    ec = Run(*c, d, [&](auto handler) {
      c->local->async_connect(LocalSocket::endpoint_type(req.unix_socket), handler);
    });
    if (ec) return Fail(Errorf("dial unix {}: {}", req.unix_socket, Text(ec)));
    return c;
  }
  const std::string& host = t.proxy ? t.proxy->hostname : t.hostname;
  const std::string& port = t.proxy ? t.proxy->port : t.port;
  tcp::resolver resolver(c->io);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return Fail(Errorf("dial tcp: lookup {}: {}", host, Text(ec)));
  ec = Run(*c, d, [&](auto handler) { asio::async_connect(c->socket, endpoints, handler); });
  if (ec) {
    auto err = Errorf("dial tcp {}: {}", internal::HostPort(host, port), Text(ec));
    return Fail(t.proxy ? Errorf("proxy: {}", err) : err);
  }
  c->socket.set_option(tcp::no_delay(true), ec);
  if (t.proxy && t.tls) {
    if (auto r = ProxyConnect(*c, t, d); !r) return Fail(r.error());
  }
  if (t.tls) {
    c->tls.emplace(asio::ssl::context::tls_client);
    if (!req.insecure) {
      if (auto r = internal::LoadSystemRoots(*c->tls); !r) return Fail(r.error());
    }
    auto& s = c->tls_stream.emplace(std::move(c->socket), *c->tls);
    internal::PrepareClientTls(s, t.hostname, req.insecure);
    ec = Run(*c, d, [&](auto handler) { s.async_handshake(asio::ssl::stream_base::client, handler); });
    if (ec) return Fail(Errorf("tls handshake: {}", Text(ec)));
  }
  return c;
}

struct Outcome {
  bool got_reply = false;  // any byte of a reply arrived
  bool keep_alive = false;
};

// Writes the request and reads one whole reply. The outcome is separate from the result because
// the caller needs it to decide on a retry when this fails.
template <class S>
Result<IncomingReply> Roundtrip(HttpClient::Conn& c, S& s, const http::request<http::string_body>& msg,
                               const Deadline& d, size_t max_body, Outcome& out) {
  auto ec = Run(c, d, [&](auto handler) { http::async_write(s, msg, handler); });
  if (ec) return Fail(Errorf("write: {}", Text(ec)));
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);
  ec = Run(c, d, [&](auto handler) { http::async_read(s, c.buffer, parser, handler); });
  // Recorded before the error checks, so that it is right on the failing paths too.
  out.got_reply = parser.got_some();
  // The shift turns bytes into MiB: 10485760 >> 20 is 10.
  if (ec == http::error::body_limit) return Fail(Errorf("reply larger than {} MiB", max_body >> 20));
  // The remaining length is known only for a reply with Content-Length: if 10 of 100 bytes came,
  // the message says 90. Other broken replies get the general read error below.
  if (ec == http::error::partial_message && parser.content_length_remaining()) {
    return Fail(Errorf("connection closed with {} bytes of the reply unread", *parser.content_length_remaining()));
  }
  if (ec) return Fail(Errorf("read: {}", Text(ec)));
  out.keep_alive = parser.get().keep_alive();
  return IncomingReply{static_cast<int>(parser.get().result_int()), std::move(parser.get().body())};
}

// Reads the header first and then passes on the body in pieces of up to 64 KiB. The one deadline
// covers the whole stream, so a long-lived stream needs a request without a timeout.
template <class S>
Result<int> StreamBody(HttpClient::Conn& c, S& s, const http::request<http::string_body>& msg,
                       const Deadline& d, const std::function<bool(std::string_view)>& on_data) {
  auto ec = Run(c, d, [&](auto handler) { http::async_write(s, msg, handler); });
  if (ec) return Fail(Errorf("write: {}", Text(ec)));
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // read piece by piece, never held whole
  ec = Run(c, d, [&](auto handler) { http::async_read_header(s, c.buffer, parser, handler); });
  if (ec) return Fail(Errorf("read: {}", Text(ec)));
  const int status = static_cast<int>(parser.get().result_int());
  // For other statuses the body is left unread and on_data is not called; the caller gets just the
  // status.
  if (status != 200) return status;
  std::array<char, 64 * 1024> piece;
  while (!parser.is_done()) {
    // Set again on each pass, because the parser changes both fields as it fills the piece.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    ec = Run(c, d, [&](auto handler) { http::async_read_some(s, c.buffer, parser, handler); });
    // Means that the piece is full, not that reading failed; the next pass supplies room again.
    if (ec == http::error::need_buffer) ec = {};
    // After the read, size holds the room left: with 60000 of 65536 bytes free, 5536 arrived. They
    // are delivered before the error check, so data that came along with a failure is not lost.
    const size_t n = piece.size() - parser.get().body().size;
    // A false from on_data is the caller's way to stop early and counts as success.
    if (n > 0 && !on_data(std::string_view(piece.data(), n))) return status;
    if (ec) return Fail(Errorf("read: {}", Text(ec)));
  }
  return status;
}

}  // namespace

HttpClient::HttpClient(size_t max_idle) : max_idle_(max_idle) {}
HttpClient::~HttpClient() = default;

// Takes the connection out of the list, so the caller alone uses it and two threads cannot share
// one. Among equals the one kept longest goes first.
std::unique_ptr<HttpClient::Conn> HttpClient::TakeIdle(const std::string& key) {
  std::lock_guard lock(mu_);
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if ((*it)->key != key) continue;
    auto c = std::move(*it);
    idle_.erase(it);
    return c;
  }
  return nullptr;
}

void HttpClient::PutIdle(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  // Each idle connection holds a socket: a burst of parallel requests (a
  // daemon redialling many tunnels) must not leave them all open.
  if (idle_.size() >= max_idle_) idle_.erase(idle_.begin());
  // New entries go to the back, so the front, which is dropped when the list is full, is the one
  // idle longest, whatever its key.
  idle_.push_back(std::move(conn));
}

Result<IncomingReply> HttpClient::Exchange(const OutgoingRequest& req, size_t max_body) {
  auto p = Prepare(req);
  if (!p) return Fail(p.error());
  const Target* target = &p->target;
  const auto* msg = &p->msg;
  // Set once outside the loop, so a retry does not get a fresh allowance of time.
  const Deadline d = Deadline::After(req.timeout);
  try {
    for (int attempt = 0;; ++attempt) {
      // Only the first attempt may take a kept connection. The second always dials, so reused is
      // then false and the loop ends after two rounds at most.
      std::unique_ptr<Conn> c = attempt == 0 ? TakeIdle(target->key) : nullptr;
      const bool reused = c != nullptr;
      if (!c) {
        auto dialed = Dial(req, *target, d);
        if (!dialed) return Fail(dialed.error());
        c = std::move(*dialed);
      }
      Outcome out;
      auto r = c->With([&](auto& s) { return Roundtrip(*c, s, *msg, d, max_body, out); });
      // A kept-alive connection the server has closed meanwhile: once more on a new one.
      if (!r && reused && !out.got_reply && !d.Passed()) continue;
      // Kept only after a complete reply that allows it. In all other cases the connection is
      // closed when c goes out of scope, as unread bytes would be taken for the next reply.
      if (r && out.keep_alive) PutIdle(std::move(c));
      return r;
    }
  } catch (const std::exception& e) {
    return Fail(Errorf("{}", e.what()));
  }
}

// Dials anew each time and closes the connection on return, because the body may have been left
// half read. With no reused connection there is no stale one to retry.
Result<int> HttpClient::Stream(const OutgoingRequest& req, const std::function<bool(std::string_view)>& on_data) {
  auto p = Prepare(req);
  if (!p) return Fail(p.error());
  const Target* target = &p->target;
  const auto* msg = &p->msg;
  const Deadline d = Deadline::After(req.timeout);
  try {
    auto c = Dial(req, *target, d);
    if (!c) return Fail(c.error());
    Conn& conn = **c;
    return conn.With([&](auto& s) { return StreamBody(conn, s, *msg, d, on_data); });
  } catch (const std::exception& e) {
    return Fail(Errorf("{}", e.what()));
  }
}

}  // namespace tarvale::net
