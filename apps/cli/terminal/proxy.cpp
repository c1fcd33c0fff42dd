#include "apps/cli/terminal/proxy.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"
#include "libs/net/websocket.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::terminal {
namespace {

constexpr auto kProxyHandshakeLimit = std::chrono::seconds(45);
constexpr size_t kProxyChunk = 32768;

}  // namespace

Result<void> Proxy(const std::string& ws_url, const std::string& token, bool insecure, int in_fd, int out_fd) {
  net::WebSocketDialOptions opts;
  opts.handshake_timeout = kProxyHandshakeLimit;
  opts.insecure = insecure;
  auto pipe = net::DialWebSocket(tunnel::GatewayURLWithToken(ws_url, token), opts);
  if (!pipe) return Fail(Errorf("websocket dial: {}", pipe.error()));
  int ws = (*pipe)->fd();

  // Upstream: stdin to the gateway. It watches a wake-up pipe so that it can
  // be stopped while stdin is still open.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", ErrnoText(errno)));
  std::jthread upstream([ws, in_fd, wake_fd = wake[0]] {
    char buf[kProxyChunk];
    while (true) {
      pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !WriteAll(ws, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(ws, SHUT_WR);  // end of input: cut the connection
  });

  // Downstream: the gateway to stdout, until it ends.
  char buf[kProxyChunk];
  while (true) {
    ssize_t n = ::read(ws, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAll(out_fd, buf, static_cast<size_t>(n))) break;
  }
  (void)!::write(wake[1], "x", 1);
  upstream.join();
  ::close(wake[0]);
  ::close(wake[1]);
  (*pipe)->Close();
  return {};
}

}  // namespace tarvale::terminal
