#include "libs/net/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/net/http_server.h"
#include "tests/net/scoped_proxy_env.h"
#include "tests/support/loopback.h"

namespace tarvale::net {
namespace {

constexpr int kWaitMs = 20000;  // bound on every blocking wait, never an assertion on speed

bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kWaitMs) > 0;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until EOF (or error, or `limit` bytes); a stalled peer ends it after kWaitMs.
std::string ReadUntilEOF(int fd, size_t limit = SIZE_MAX) {
  std::string out;
  char buf[65536];
  while (out.size() < limit && WaitReadable(fd)) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True when the fd reports EOF (not merely a stall).
bool ReadsEOF(int fd) {
  char c;
  return WaitReadable(fd) && ::read(fd, &c, 1) == 0;
}

std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

WebSocketDialOptions Direct(bool insecure = false) {
  WebSocketDialOptions o;
  o.insecure = insecure;
  o.proxy = ProxyConfig{};  // independent of the machine's proxy settings
  return o;
}

std::string WsURL(const HttpServer& server, const std::string& path) {
  std::string url = server.URL();  // http(s)://…
  return "ws" + url.substr(4) + path;
}

// An HttpServer whose handler upgrades and echoes, says goodbye, or refuses.
class GatewayFixture {
 public:
  explicit GatewayFixture(bool tls) {
    ServerOptions opts;
    if (tls) {
      auto cert = SelfSignedCertificate();
      EXPECT_TRUE(cert.has_value());
      opts.tls_cert_pem = cert->first;
      opts.tls_key_pem = cert->second;
    }
    server_ = std::make_unique<HttpServer>(
        opts, [this](HttpRequest& req, ResponseWriter& w) { Handle(req, w); });
    EXPECT_TRUE(server_->Start().has_value());
  }

  HttpServer& server() { return *server_; }
  std::string URL(const std::string& path) const { return WsURL(*server_, path); }
  bool handler_saw_eof() const { return handler_saw_eof_; }

 private:
  void Handle(HttpRequest& req, ResponseWriter& w) {
    if (req.path == "/refuse") return WriteError(w, 401, "missing token");
    auto pipe = w.UpgradeWebSocket();
    if (!pipe) return WriteError(w, 500, pipe.error().Message());
    int fd = (*pipe)->fd();
    if (req.path == "/bye") {
      // Graceful end: stop writing, then wait until the pump has flushed.
      WriteAll(fd, "bye");
      ::shutdown(fd, SHUT_WR);
      ReadUntilEOF(fd);
      return;
    }
    char buf[65536];
    while (WaitReadable(fd)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        handler_saw_eof_ = n == 0;
        return;
      }
      if (!WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }

  std::atomic<bool> handler_saw_eof_{false};
  std::unique_ptr<HttpServer> server_;
};

// Sends `data` while reading the same number of bytes back.
std::string EchoRoundTrip(int fd, const std::string& data) {
  std::thread writer([&] { WriteAll(fd, data); });
  std::string got = ReadUntilEOF(fd, data.size());
  writer.join();
  return got;
}

TEST(WebSocket, EchoThroughServerHandler) {
  struct Case {
    const char* name;
    bool tls;
    bool insecure;
    bool want_ok;
  };
  const Case cases[] = {
      {"ws", false, false, true},
      {"wss insecure", true, true, true},
      {"wss verified against self-signed", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayFixture gw(c.tls);
    auto pipe = DialWebSocket(gw.URL("/echo?token=abc"), Direct(c.insecure));
    ASSERT_EQ(pipe.has_value(), c.want_ok) << (pipe ? "" : pipe.error().Message());
    if (!c.want_ok) {
      EXPECT_NE(pipe.error().Message().find("tls handshake: "), std::string::npos)
          << pipe.error().Message();
      continue;
    }
    EXPECT_EQ(EchoRoundTrip((*pipe)->fd(), "hello"), "hello");
  }
}

TEST(WebSocket, LargeRandomPayloadSurvivesBothDirections) {
  const std::string data = RandomBytes(8 << 20);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    GatewayFixture gw(tls);
    auto pipe = DialWebSocket(gw.URL("/echo"), Direct(true));
    ASSERT_TRUE(pipe.has_value()) << pipe.error().Message();
    std::string got = EchoRoundTrip((*pipe)->fd(), data);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

TEST(WebSocket, RefusedUpgradeNamesTheStatus) {
  GatewayFixture gw(false);
  auto pipe = DialWebSocket(gw.URL("/refuse"), Direct());
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().Message(), "bad handshake: 401 Unauthorized");
}

TEST(WebSocket, RemoteEndGivesEOFAfterTheData) {
  SharedLoop loop;
  for (SharedLoop* shared : {static_cast<SharedLoop*>(nullptr), &loop}) {
    SCOPED_TRACE(shared ? "shared loop" : "own thread");
    GatewayFixture gw(false);
    auto opts = Direct();
    opts.loop = shared;
    auto pipe = DialWebSocket(gw.URL("/bye"), opts);
    ASSERT_TRUE(pipe.has_value()) << pipe.error().Message();
    EXPECT_EQ(ReadUntilEOF((*pipe)->fd()), "bye");
  }
}

TEST(WebSocket, PipesOnASharedLoopCarryDataAtOnceAndEndAlone) {
  // One pipe is ended from another thread while every pipe is mid-transfer,
  // with its handlers pending; the others finish intact.
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<WebSocketPipe>&)> end;
  };
  const Case cases[] = {
      {"Close", [](auto& pipe) { pipe->Close(); }},
      {"destroy", [](auto& pipe) { pipe.reset(); }},
  };
  SharedLoop loop;
  GatewayFixture plain(false), tls(true);
  const std::string data = RandomBytes(4 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = Direct(true);
    opts.loop = &loop;
    std::vector<std::unique_ptr<WebSocketPipe>> pipes;
    for (GatewayFixture* gw : {&plain, &tls, &plain, &tls}) {
      auto pipe = DialWebSocket(gw->URL("/echo"), opts);
      ASSERT_TRUE(pipe.has_value()) << pipe.error().Message();
      pipes.push_back(std::move(*pipe));
    }
    int victim_fd = pipes[0]->fd();
    std::atomic<size_t> victim_got{0};
    std::thread victim_writer([&] { WriteAll(victim_fd, data); });
    std::thread victim_reader([&] {
      char buf[65536];
      ssize_t n;
      while (WaitReadable(victim_fd) && (n = ::read(victim_fd, buf, sizeof buf)) > 0) {
        victim_got += static_cast<size_t>(n);
      }
    });
    std::vector<std::string> got(pipes.size());
    std::vector<std::thread> others;
    for (size_t i = 1; i < pipes.size(); ++i) {
      others.emplace_back([&, i] { got[i] = EchoRoundTrip(pipes[i]->fd(), data); });
    }
    while (victim_got < (256 << 10)) std::this_thread::yield();
    if (c.name == std::string("Close")) {
      c.end(pipes[0]);
      victim_reader.join();  // EOF: the fd stays open but nothing more comes
      ::shutdown(victim_fd, SHUT_RDWR);
      victim_writer.join();
    } else {
      // The fd goes with the pipe: the caller's threads are done with it first.
      ::shutdown(victim_fd, SHUT_RDWR);
      victim_reader.join();
      victim_writer.join();
      c.end(pipes[0]);
    }
    EXPECT_LT(victim_got, data.size());
    for (auto& t : others) t.join();
    for (size_t i = 1; i < pipes.size(); ++i) {
      EXPECT_EQ(got[i].size(), data.size()) << i;
      EXPECT_TRUE(got[i] == data) << i;
    }
  }
}

TEST(WebSocket, CallerClosingEndsTheServerHandler) {
  GatewayFixture gw(false);
  auto pipe = DialWebSocket(gw.URL("/echo"), Direct());
  ASSERT_TRUE(pipe.has_value()) << pipe.error().Message();
  ASSERT_EQ(EchoRoundTrip((*pipe)->fd(), "x"), "x");
  pipe->reset();
  // The handler returns once it reads EOF; the server's destructor joins it.
  for (int i = 0; i < kWaitMs / 10 && !gw.handler_saw_eof(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gw.handler_saw_eof());
}

TEST(WebSocket, ServerStopEndsUpgradedConnections) {
  GatewayFixture gw(false);
  auto pipe = DialWebSocket(gw.URL("/echo"), Direct());
  ASSERT_TRUE(pipe.has_value()) << pipe.error().Message();
  ASSERT_EQ(EchoRoundTrip((*pipe)->fd(), "x"), "x");
  gw.server().Stop();
  EXPECT_TRUE(ReadsEOF((*pipe)->fd()));
}

TEST(WebSocket, BadURLs) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/", "unsupported scheme \"http\""},
      {"ws://127.0.0.1:1/", "dial tcp 127.0.0.1:1: Connection refused"},
  };
  for (const auto& c : cases) {
    auto pipe = DialWebSocket(c.url, Direct());
    ASSERT_FALSE(pipe.has_value()) << c.url;
    EXPECT_EQ(pipe.error().Message(), c.want);
  }
}

// A loopback listener; the tests decide what (if anything) is accepted.
class Listener {
 public:
  Listener() {
    int port = 0;
    fd_ = tarvale::testing::ListenLoopback(&port);
    port_ = static_cast<uint16_t>(port);
  }
  ~Listener() { ::close(fd_); }
  int Accept() const {
    return WaitReadable(fd_) ? ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  }
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }  // wakes a waiting Accept
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

int ConnectLoopback(const std::string& host_port) {
  auto colon = host_port.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
  ::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &addr.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && WaitReadable(fd) && ::read(fd, &c, 1) == 1)
    head += c;
  return head;
}

TEST(WebSocket, SilentServerFailsWithinTheHandshakeLimit) {
  Listener silent;  // the kernel completes TCP; nobody ever answers
  auto opts = Direct();
  opts.handshake_timeout = std::chrono::milliseconds(300);
  auto pipe = DialWebSocket("ws://127.0.0.1:" + std::to_string(silent.port()) + "/", opts);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().Message(), "handshake not completed within 300ms");
}

// A hand-written WebSocket peer, to see the frames the client sends and to
// send frames a well-behaved library server would not.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(RawPeer&)> script)
      : thread_([this, script = std::move(script)] {
          fd_ = listener_.Accept();
          if (fd_ < 0) return;
          request_ = ReadHead(fd_);
          std::string key = HeaderValue("sec-websocket-key");
          unsigned char digest[SHA_DIGEST_LENGTH];
          std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
          SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
          unsigned char b64[64];
          EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
          WriteAll(fd_, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                            reinterpret_cast<char*>(b64) + "\r\n\r\n");
          script(*this);
        }) {}
  ~RawPeer() {
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  std::string URL() const {
    return "ws://127.0.0.1:" + std::to_string(listener_.port()) + "/gw?token=t";
  }

  // Lower-cased names of the request's header fields.
  std::set<std::string> HeaderNames() const {
    std::set<std::string> names;
    size_t pos = request_.find("\r\n") + 2;
    while (pos < request_.size()) {
      size_t end = request_.find("\r\n", pos);
      std::string line = request_.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty()) break;
      std::string name = line.substr(0, line.find(':'));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      names.insert(name);
    }
    return names;
  }
  std::string RequestLine() const { return request_.substr(0, request_.find("\r\n")); }

  void Send(uint8_t first_byte, std::string_view payload) {
    std::string frame{static_cast<char>(first_byte), static_cast<char>(payload.size())};
    WriteAll(fd_, frame + std::string(payload));
  }

  struct Frame {
    int opcode = -1;  // -1: the connection ended instead
    bool fin = false;
    std::string payload;
  };
  // Reads one (short, masked) client frame.
  Frame Receive() {
    Frame f;
    unsigned char hdr[2];
    if (!ReadExactly(hdr, 2)) return f;
    size_t len = hdr[1] & 0x7f;
    if (len >= 126) {
      unsigned char ext[8];
      size_t n = len == 126 ? 2 : 8;
      if (!ReadExactly(ext, n)) return f;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if ((hdr[1] & 0x80) && !ReadExactly(mask, 4)) return f;
    f.payload.resize(len);
    if (!ReadExactly(f.payload.data(), len)) return f;
    for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
    f.opcode = hdr[0] & 0x0f;
    f.fin = hdr[0] & 0x80;
    return f;
  }

 private:
  bool ReadExactly(void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      if (!WaitReadable(fd_)) return false;
      ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  std::string HeaderValue(const std::string& lower_name) const {
    std::string lower = request_;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    size_t at = lower.find("\r\n" + lower_name + ":");
    if (at == std::string::npos) return "";
    size_t start = at + 3 + lower_name.size();
    std::string v = request_.substr(start, request_.find("\r\n", start) - start);
    v.erase(0, v.find_first_not_of(' '));
    return v;
  }

  Listener listener_;
  int fd_ = -1;
  std::string request_;
  std::thread thread_;
};

TEST(WebSocket, ClientFramingAndControlFrames) {
  RawPeer::Frame hello, pong;
  std::set<std::string> header_names;
  std::string request_line;
  std::string received;
  {
    RawPeer peer([&](RawPeer& p) {
      header_names = p.HeaderNames();
      request_line = p.RequestLine();
      hello = p.Receive();
      p.Send(0x81, "ab");      // text
      p.Send(0x82, "");        // empty binary
      p.Send(0x89, "ping-1");  // ping, to be answered
      p.Send(0x02, "c");       // binary, first fragment
      p.Send(0x80, "d");       // continuation, final
      pong = p.Receive();
      p.Send(0x88, "\x03\xe8");  // close 1000
      p.Receive();               // the client's close reply, if any
      p.Receive();               // TCP stays open until the client drops it
    });
    auto pipe = DialWebSocket(peer.URL(), Direct());
    ASSERT_TRUE(pipe.has_value()) << pipe.error().Message();
    ASSERT_TRUE(WriteAll((*pipe)->fd(), "hello"));
    received = ReadUntilEOF((*pipe)->fd(), 4);
    EXPECT_TRUE(ReadsEOF((*pipe)->fd())) << "a close frame must end the stream";
  }
  EXPECT_EQ(request_line, "GET /gw?token=t HTTP/1.1");
  EXPECT_EQ(header_names, (std::set<std::string>{"host", "upgrade", "connection",
                                                 "sec-websocket-key", "sec-websocket-version"}));
  EXPECT_EQ(hello.opcode, 0x2);
  EXPECT_TRUE(hello.fin);
  EXPECT_EQ(hello.payload, "hello");
  EXPECT_EQ(pong.opcode, 0xA);
  EXPECT_EQ(pong.payload, "ping-1");
  EXPECT_EQ(received, "abcd");
}

TEST(WebSocket, ClosingSendsNoCloseFrame) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<WebSocketPipe>&)> end;
  };
  const Case cases[] = {
      {"Close", [](auto& pipe) { pipe->Close(); }},
      {"destroy", [](auto& pipe) { pipe.reset(); }},
      {"caller shuts its write side", [](auto& pipe) { ::shutdown(pipe->fd(), SHUT_WR); }},
  };
  SharedLoop loop;
  for (const auto& c : cases) for (SharedLoop* shared : {static_cast<SharedLoop*>(nullptr), &loop}) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(shared ? "shared loop" : "own thread");
    RawPeer::Frame after = {0, false, ""};
    {
      RawPeer peer([&](RawPeer& p) { after = p.Receive(); });
      auto opts = Direct();
      opts.loop = shared;
      auto pipe = DialWebSocket(peer.URL(), opts);
      ASSERT_TRUE(pipe.has_value()) << pipe.error().Message();
      c.end(*pipe);
      if (*pipe) {
        EXPECT_TRUE(ReadsEOF((*pipe)->fd()));
      }
    }
    EXPECT_EQ(after.opcode, -1) << "got a frame instead of the end of the connection";
  }
}

// A minimal HTTP CONNECT proxy, one tunnel at a time.
class ConnectProxy {
 public:
  explicit ConnectProxy(bool refuse = false) : refuse_(refuse), thread_([this] { Run(); }) {}
  ~ConnectProxy() {
    listener_.Shutdown();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Run() {
    for (;;) {
      int client = listener_.Accept();
      if (client < 0) return;
      std::string head = ReadHead(client);
      std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mu_);
        requests_.push_back(line);
        heads_.push_back(head);
      }
      std::string target = line.substr(line.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      int upstream = refuse_ ? -1 : ConnectLoopback(target);
      if (upstream < 0) {
        WriteAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      } else {
        WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        Relay(client, upstream);
        ::close(upstream);
      }
      ::close(client);
    }
  }

  static void Relay(int a, int b) {
    char buf[65536];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, kWaitMs) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || !WriteAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
      }
    }
  }

  bool refuse_;
  Listener listener_;
  std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

TEST(WebSocket, ProxyFromSettingsAndEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    bool tls;
    std::function<std::optional<ProxyConfig>(const std::string&)> config;  // nullopt: environment
    std::function<Env(const std::string&)> env;
    bool via_proxy;
  };
  auto no_env = [](const std::string&) { return Env{}; };
  auto from_env = [](const std::string&) { return std::optional<ProxyConfig>(); };
  const Case cases[] = {
      {"ws via http proxy", false,
       [](auto& p) {
         return ProxyConfig{p, "", ""};
       },
       no_env, true},
      {"wss via https proxy", true,
       [](auto& p) {
         return ProxyConfig{"", p, ""};
       },
       no_env, true},
      {"ws ignores the https proxy", false,
       [](auto& p) {
         return ProxyConfig{"", p, ""};
       },
       no_env, false},
      {"host in NO_PROXY", false,
       [](auto& p) {
         return ProxyConfig{p, p, "localhost,127.0.0.1"};
       },
       no_env, false},
      {"other host in NO_PROXY", true,
       [](auto& p) {
         return ProxyConfig{p, p, ".example.com"};
       },
       no_env, true},
      {"http_proxy variable", false, from_env,
       [](auto& p) {
         return Env{{"http_proxy", p}};
       },
       true},
      {"HTTPS_PROXY variable", true, from_env,
       [](auto& p) {
         return Env{{"HTTPS_PROXY", p}};
       },
       true},
      {"NO_PROXY variable", false, from_env,
       [](auto& p) {
         return Env{{"HTTP_PROXY", p}, {"NO_PROXY", "127.0.0.1"}};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayFixture gw(c.tls);
    ConnectProxy proxy;
    testing::ScopedProxyEnv env(c.env(proxy.URL()));
    WebSocketDialOptions opts;
    opts.insecure = true;
    opts.proxy = c.config(proxy.URL());
    {
      auto pipe = DialWebSocket(gw.URL("/echo"), opts);
      ASSERT_TRUE(pipe.has_value()) << pipe.error().Message();
      EXPECT_EQ(EchoRoundTrip((*pipe)->fd(), "through"), "through");
    }
    std::vector<std::string> want;
    if (c.via_proxy)
      want.push_back(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", gw.server().Port()));
    EXPECT_EQ(proxy.requests(), want);
  }
}

TEST(WebSocket, ProxyCredentialsGoInProxyAuthorization) {
  GatewayFixture gw(false);
  ConnectProxy proxy;
  WebSocketDialOptions opts;
  std::string url = proxy.URL();
  opts.proxy = ProxyConfig{url.insert(std::strlen("http://"), "us%40er:p%3Ass@"), "", ""};
  {
    auto pipe = DialWebSocket(gw.URL("/echo"), opts);
    ASSERT_TRUE(pipe.has_value()) << pipe.error().Message();
  }
  ASSERT_EQ(proxy.heads().size(), 1u);
  // base64("us@er:p:ss")
  EXPECT_NE(proxy.heads()[0].find("\r\nProxy-Authorization: Basic dXNAZXI6cDpzcw==\r\n"),
            std::string::npos)
      << proxy.heads()[0];
}

TEST(WebSocket, RefusingProxyNamesTheStatus) {
  GatewayFixture gw(false);
  ConnectProxy proxy(/*refuse=*/true);
  WebSocketDialOptions opts;
  opts.proxy = ProxyConfig{proxy.URL(), "", ""};
  auto pipe = DialWebSocket(gw.URL("/echo"), opts);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().Message(),
            fmt::format("proxy CONNECT 127.0.0.1:{}: 403 Forbidden", gw.server().Port()));
}

}  // namespace
}  // namespace tarvale::net
