// The peers of forward_bench.sh: a TCP server that sinks, sources and answers
// short requests, and the clients that time them through a forwarded port.
//
//   forward_bench serve PORT             (runs until killed)
//   forward_bench upload PORT MiB        prints seconds
//   forward_bench download PORT MiB      prints seconds
//   forward_bench short PORT COUNT       prints seconds for COUNT connections
//   forward_bench wait PORT              until something accepts at PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kChunk = 256 * 1024;

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the process, and with it every other connection of the server.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadExactly(int fd, char* p, size_t n) {
  while (n > 0) {
    // A stream read may return less than asked, hence the loop. End of stream before n bytes
    // counts as failure.
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Returns only when the peer closes or shuts down its sending side, or on an error, so the total
// is known only then.
uint64_t Drain(int fd) {
  std::vector<char> buf(kChunk);
  uint64_t total = 0;
  ssize_t r;
  while ((r = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<uint64_t>(r);
  return total;
}

void Send(int fd, uint64_t bytes) {
  std::vector<char> buf(kChunk, 'x');
  while (bytes > 0) {
    // The last piece may be short: 300 KiB goes out as 256 KiB and then 44 KiB.
    size_t n = bytes < buf.size() ? bytes : buf.size();
    if (!WriteAll(fd, buf.data(), n)) return;
    bytes -= n;
  }
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, Nagle's algorithm could hold back the second small write of a download request
  // until the first is acknowledged, and the delay would be measured too.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// One request per connection: 'u' then bytes to EOF, answered "ok"; 'd' and
// a size, answered with that many bytes; 'e' and 16 bytes, echoed.
void Handle(int c) {
  char op;
  if (ReadExactly(c, &op, 1)) {
    if (op == 'u') {
      // The client's shutdown ends the drain, so "ok" tells it that its whole upload was read.
      Drain(c);
      WriteAll(c, "ok", 2);
    } else if (op == 'd') {
      // The size travels as the raw eight bytes of a uint64_t in host order, just as main writes
      // it; change both together.
      uint64_t size;
      if (ReadExactly(c, reinterpret_cast<char*>(&size), sizeof size)) Send(c, size);
    } else if (op == 'e') {
      char req[16];
      if (ReadExactly(c, req, sizeof req)) WriteAll(c, req, sizeof req);
    }
  }
  ::close(c);
}

int Serve(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0) {
    std::perror("serve");
    return 1;
  }
  while (true) {
    int c = ::accept(fd, nullptr, nullptr);
    // Each connection gets its own thread, and Handle closes the socket.
    if (c >= 0) std::thread(Handle, c).detach();
  }
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: forward_bench serve|upload|download|short|wait PORT [N]\n");
    return 2;
  }
  std::string mode = argv[1];
  int port = std::atoi(argv[2]);
  uint64_t n = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  if (mode == "serve") return Serve(port);
  if (mode == "wait") {
    // 600 tries with 50 ms between them: about 30 seconds before giving up.
    for (int i = 0; i < 600; ++i) {
      int fd = Connect(port);
      if (fd >= 0) {
        ::close(fd);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 1;
  }
  // Started before connecting, so connection setup is part of every result.
  auto start = std::chrono::steady_clock::now();
  if (mode == "upload" || mode == "download") {
    // MiB to bytes: 64 becomes 67,108,864.
    uint64_t bytes = n << 20;
    int fd = Connect(port);
    if (fd < 0) return 1;
    if (mode == "upload") {
      WriteAll(fd, "u", 1);
      Send(fd, bytes);
      ::shutdown(fd, SHUT_WR);
      // Send returns once the kernel has taken the data; waiting for the reply makes the time
      // cover the transfer to the far end.
      char ok[2];
      if (!ReadExactly(fd, ok, 2)) return 1;
    } else {
      WriteAll(fd, "d", 1);
      WriteAll(fd, reinterpret_cast<const char*>(&bytes), sizeof bytes);
      // The server closes after the last byte, which ends the drain; a transfer cut short gives a
      // smaller count and fails.
      if (Drain(fd) != bytes) return 1;
    }
    ::close(fd);
  } else if (mode == "short") {
    for (uint64_t i = 0; i < n; ++i) {
      int fd = Connect(port);
      if (fd < 0) return 1;
      // Sixteen characters and the terminating zero make 17 bytes: the 'e' and the 16 to be
      // echoed, the zero being the last of them.
      char req[17] = "e123456789abcdef";
      char reply[16];
      if (!WriteAll(fd, req, sizeof req) || !ReadExactly(fd, reply, sizeof reply)) return 1;
      ::close(fd);
    }
  } else {
    return 2;
  }
  std::printf("%.3f\n", Seconds(start));
  return 0;
}
