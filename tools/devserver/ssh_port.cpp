/*
 * Listens on a loopback TCP port and serves SSH into one space's directory, with a thread for each
 * accepted connection. Start loads the accepted keys and binds the port before it launches the
 * acceptor, so these failures reach the caller as errors. The threads share one Impl through a raw
 * pointer, and the destructor joins them before it closes the sockets.
 */
#include "tools/devserver/ssh_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "tools/devserver/delay_line.h"
#include "tools/devserver/sandbox.h"
#include "tools/devserver/ssh_server.h"

namespace tarvale::devserver {

struct SshPort::Impl {
  int fd = -1;
  int port = 0;
  SpaceSandbox box;
  std::vector<std::string> keys;
  int64_t delay_ms = 0;
  std::mutex mu;            // guards conns
  std::vector<int> conns;   // open client sockets, shut down on stop
  std::vector<std::jthread> threads;
  std::jthread acceptor;

  void Serve(int c) {
    std::unique_ptr<DelayLine> line;
    // With a delay, SSH talks to the inner end of the line, which must outlive ServeSpaceSsh and
    // so is declared out here. If the line cannot start, the client is served without delay.
    int fd = c;
    if (delay_ms > 0) {
      auto l = DelayLine::Start(c, std::chrono::milliseconds(delay_ms));
      if (l) {
        line = std::move(*l);
        fd = line->inner();
      }
    }
    ServeSpaceSsh(fd, box, &keys);
  }
};

Result<std::unique_ptr<SshPort>> SshPort::Start(const SshPortOptions& opts) {
  auto impl = std::make_unique<Impl>();
  auto text = ReadFile(opts.authorized_keys_file, 1 << 20);
  if (!text) return Fail(text.error());
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string type, blob;
    // Only the second word is kept: "ssh-ed25519 BLOB laptop" stores "BLOB". Blank lines, lines of
    // one word and comments are skipped.
    if (words >> type >> blob && !type.starts_with("#")) impl->keys.push_back(blob);
  }
  if (impl->keys.empty()) return Fail(Errorf("{}: no keys", opts.authorized_keys_file));
  impl->box = SpaceSandbox{opts.space_dir, opts.sandbox && SandboxAvailable()};
  impl->delay_ms = opts.delay_ms;

  impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opts.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the system choose a free port; getsockname then reads back the real one for
  // port().
  if (::bind(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->fd, 16) != 0 ||
      ::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(impl->fd);
    return Fail(Errorf("ssh port {}: {}", opts.port, ErrnoText(err)));
  }
  impl->port = ntohs(addr.sin_port);
  // Moving impl into the SshPort below does not move the Impl itself, so this pointer stays good
  // for the threads.
  Impl* self = impl.get();
  impl->acceptor = std::jthread([self] {
    while (true) {
      int c = ::accept4(self->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int on = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard lock(self->mu);
      self->conns.push_back(c);
      self->threads.emplace_back([self, c] { self->Serve(c); });
    }
  });
  return std::unique_ptr<SshPort>(new SshPort(std::move(impl)));
}

SshPort::SshPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SshPort::~SshPort() {
  ::shutdown(impl_->fd, SHUT_RDWR);
  // Shutting down the listening socket makes accept4 fail, which ends the acceptor; once it is
  // joined, conns and threads no longer grow.
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    for (int c : impl_->conns) ::shutdown(c, SHUT_RDWR);
  }
  // Destroying a jthread joins it. The sockets are closed only afterwards, so that no descriptor
  // number is reused while a thread still works with it.
  impl_->threads.clear();
  for (int c : impl_->conns) ::close(c);
  ::close(impl_->fd);
}

int SshPort::port() const { return impl_->port; }

}  // namespace tarvale::devserver
