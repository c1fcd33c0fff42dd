// Test helper: relays stdin/stdout to a WebSocket URL, as an ssh ProxyCommand.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "libs/net/websocket.h"

namespace {

bool WriteAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, static_cast<size_t>(n));
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ws_relay WS_URL\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Straight to the server, whatever proxy the environment names.
  auto pipe = tarvale::net::DialWebSocket(argv[1], {.proxy = tarvale::net::ProxyConfig{}});
  if (!pipe) {
    std::fprintf(stderr, "ws_relay: %s\n", pipe.error().Message().c_str());
    return 1;
  }
  int fd = (*pipe)->fd();
  std::thread up([fd] {
    char buf[65536];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) {
      if (!WriteAll(fd, buf, n)) break;
    }
    shutdown(fd, SHUT_WR);
  });
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    if (!WriteAll(1, buf, n)) break;
  }
  // The remote end is gone: nothing more to relay, whatever stdin still holds.
  std::fflush(stdout);
  _exit(0);
}
