#include "apps/cli/terminal/connect.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <thread>

#include "libs/base/atomic_file.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::terminal {
namespace {

constexpr size_t kTerminalChunk = 32768;

struct Size {
  int cols = 80;
  int rows = 24;
};

std::optional<Size> ReadSize(const Terminal& term) {
  for (int fd : {term.in_fd, term.out_fd}) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return Size{ws.ws_col, ws.ws_row};
  }
  return std::nullopt;
}

// Copies one stream of the session to a local descriptor until it ends.
void Relay(int from, int to, std::atomic<bool>* bracketed) {
  std::string buf(kTerminalChunk, '\0');
  while (true) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (bracketed) {
      bool flag = bracketed->load();
      bracketedPasteScanner(std::string_view(buf.data(), static_cast<size_t>(n)), flag);
      bracketed->store(flag);
    }
    if (!WriteAll(to, buf.data(), static_cast<size_t>(n))) return;
  }
}

// The terminal as it was, put back on every way out.
struct RawMode {
  int fd;
  termios saved;
  ~RawMode() { ::tcsetattr(fd, TCSANOW, &saved); }
};

}  // namespace

sigset_t SessionSignals::Watched() {
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGWINCH, SIGTERM, SIGHUP}) sigaddset(&watched, sig);
  return watched;
}

SessionSignals::SessionSignals() {
  const sigset_t watched = Watched();
  pthread_sigmask(SIG_BLOCK, &watched, &old_);
}

SessionSignals::~SessionSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void bracketedPasteScanner(std::string_view block, bool& flag) {
  if (block.find("\x1b[?2004h") != std::string_view::npos) flag = true;
  if (block.find("\x1b[?2004l") != std::string_view::npos) flag = false;
}

Result<void> Connect(const std::string& ws_url, const std::string& token, const ImageUploader& upload_image,
                     const FileUploader& upload_file, bool insecure, const Terminal& term, const ClipReader& clip,
                     std::shared_ptr<tunnel::PendingKey> key) {
  SessionSignals mask;
  auto conn = tunnel::DialSSH(ws_url, token, insecure, {.key = std::move(key)});
  if (!conn) return Fail(conn.error());
  return ConnectOver(std::move(*conn), upload_image, upload_file, term, clip);
}

Result<void> ConnectOver(std::unique_ptr<tunnel::SshConnection> conn, const ImageUploader& upload_image,
                         const FileUploader& upload_file, const Terminal& term, const ClipReader& clip) {
  std::ostream& status = term.status ? *term.status : std::cerr;
  SessionSignals mask;
  const sigset_t watched = SessionSignals::Watched();
  auto channel = conn->OpenSession({.stderr_mode = tunnel::SessionOptions::Stderr::kSeparate});
  if (!channel) return Fail(Errorf("open ssh session: {}", channel.error()));
  tunnel::Channel& ch = **channel;

  termios saved{};
  if (::tcgetattr(term.in_fd, &saved) != 0) return Fail(Errorf("set raw mode: {}", Error(ErrnoText(errno))));
  Size size = ReadSize(term).value_or(Size{});
  // libssh sends the local terminal's own modes with the request, so it is
  // made while the terminal is still as the user had it (echo on).
  if (auto r = ch.RequestPty({.term = "xterm-256color", .cols = size.cols, .rows = size.rows}); !r) {
    return Fail(Errorf("request pty: {}", r.error()));
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(term.in_fd, TCSANOW, &raw) != 0) return Fail(Errorf("set raw mode: {}", Error(ErrnoText(errno))));
  RawMode restore{term.in_fd, saved};

  // Output waits in the channel's socket until the relays start.
  if (auto r = ch.Shell(); !r) return Fail(Errorf("start shell: {}", r.error()));
  std::atomic<bool> bracketed{false};
  int chan_fd = ch.fd();
  std::jthread out_relay([&] { Relay(chan_fd, term.out_fd, &bracketed); });
  std::jthread err_relay;
  if (ch.stderr_fd() >= 0) err_relay = std::jthread([&] { Relay(ch.stderr_fd(), term.err_fd, nullptr); });

  std::atomic<bool> stop{false};
  std::atomic<int> ending_signal{0};
  std::jthread signals([&] {
    while (!stop.load()) {
      timespec tick{0, 100 * 1000 * 1000};
      int sig = ::sigtimedwait(&watched, nullptr, &tick);
      if (sig == SIGWINCH) {
        if (auto now = ReadSize(term)) ch.Resize(now->cols, now->rows);
      } else if (sig == SIGTERM || sig == SIGHUP) {
        ending_signal = sig;
        conn->Close();
        return;
      }
    }
  });

  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  SessionInput input = [chan_fd](std::string_view bytes) -> Result<void> {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(chan_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(Error(ErrnoText(errno)));
      sent += static_cast<size_t>(n);
    }
    return {};
  };
  BracketedFlag flag = [&bracketed] { return bracketed.load(); };
  std::jthread in_relay([&] {
    std::string buf(kTerminalChunk, '\0');
    pollfd fds[2] = {{term.in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) return;  // the session is over: the caller reads from here on
      ssize_t n = ::read(term.in_fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      if (tryPasteDrag(input, chunk, upload_file, osDragLookup, status, flag)) continue;
      (void)splitPaste(input, chunk, [&] { return pasteImage(input, clip, upload_image, status, flag); });
    }
    ch.CloseStdin();
  });

  (void)ch.Wait();
  stop = true;
  uint64_t one = 1;
  if (stop_fd >= 0) (void)!::write(stop_fd, &one, sizeof one);
  signals.join();
  in_relay.join();
  if (stop_fd >= 0) ::close(stop_fd);
  out_relay.join();
  if (err_relay.joinable()) err_relay.join();
  // The terminal is given back (RawMode) before the status reaches main.
  if (int sig = ending_signal.load()) return Fail(Error::ExitStatus(128 + sig));
  return {};
}

}  // namespace tarvale::terminal
