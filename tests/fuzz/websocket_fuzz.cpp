// WebSocket frames from a hostile peer, read by the client (after a proper
// handshake, the input is what the server sends) and by the server (after a
// proper upgrade request, the input is what the client sends). Both ends run
// over real loopback connections; each must end, whatever the frames say.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "libs/base/atomic_file.h"
#include "libs/net/http_server.h"
#include "libs/net/websocket.h"
#include "tests/fuzz/fuzz.h"
#include "tests/support/loopback.h"

namespace {

using namespace tarvale;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the end or until nothing came for a second.
void Drain(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return;
    if (::read(fd, buf, sizeof buf) <= 0) return;
  }
}

std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  return head;
}

std::string AcceptKey(const std::string& head) {
  const std::string name = "Sec-WebSocket-Key: ";
  const size_t at = head.find(name);
  if (at == std::string::npos) return "";
  const std::string key = head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
  return reinterpret_cast<char*>(b64);
}

// Like the programs, the peers here see a hung-up connection as a write error.
const bool kPipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

void AsClient(const uint8_t* data, size_t size) {
  static int port = 0;
  static const int listener = testing::ListenLoopback(&port);
  std::thread server([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::string head = ReadHead(fd);
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + AcceptKey(head) + "\r\n\r\n";
    WriteAll(fd, reply.data(), reply.size());
    WriteAll(fd, reinterpret_cast<const char*>(data), size);
    ::shutdown(fd, SHUT_WR);
    Drain(fd);
    ::close(fd);
  });
  net::WebSocketDialOptions opts;
  opts.handshake_timeout = std::chrono::seconds(2);
  opts.proxy = net::ProxyConfig{};
  if (auto pipe = net::DialWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/gw", opts)) {
    WriteAll((*pipe)->fd(), "hello", 5);
    Drain((*pipe)->fd());
  }
  server.join();
}

void AsServer(const uint8_t* data, size_t size) {
  // A server per input, stopped (its connection threads joined) before the
  // input ends: a connection still being served when libFuzzer counts the
  // input's allocations was reported as a leak that no replay shows.
  net::HttpServer server({}, [](net::HttpRequest&, net::ResponseWriter& w) {
    auto pipe = w.UpgradeWebSocket();
    if (!pipe) return;
    WriteAll((*pipe)->fd(), "hi", 2);
    Drain((*pipe)->fd());
  });
  if (!server.Start()) __builtin_trap();
  const int fd = Connect(server.Port());
  if (fd < 0) return;
  const std::string upgrade =
      "GET /gw HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  WriteAll(fd, upgrade.data(), upgrade.size());
  WriteAll(fd, reinterpret_cast<const char*>(data), size);
  ::shutdown(fd, SHUT_WR);
  Drain(fd);
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2) {
    AsClient(data + 1, size - 1);
  } else {
    AsServer(data + 1, size - 1);
  }
  return 0;
}
