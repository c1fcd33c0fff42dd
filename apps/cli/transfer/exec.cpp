#include "apps/cli/transfer/exec.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/context.h"

namespace tarvale::transfer {
namespace {

int signalNumber(const std::string& name) {
  static const std::pair<const char*, int> kSignals[] = {
      {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},
      {"ILL", SIGILL},   {"INT", SIGINT},   {"KILL", SIGKILL}, {"PIPE", SIGPIPE},
      {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV}, {"TERM", SIGTERM}, {"USR1", SIGUSR1},
      {"USR2", SIGUSR2},
  };
  for (const auto& [n, v] : kSignals) {
    if (name == n) return v;
  }
  return 0;
}

// Passes a running command's output and error on, and its input to it as
// the channel takes it: a command that does not read must not stop its own
// output from reaching us.
class Relay {
 public:
  Relay(tunnel::Channel& channel, int out_fd, int err_fd, const ExecOptions& opts)
      : channel_(channel), opts_(opts), input_open_(opts.in_fd >= 0) {
    streams_[0] = {channel.fd(), out_fd};
    streams_[1] = {channel.stderr_fd(), err_fd};
    if (streams_[1].from < 0) streams_[1].open = false;
  }

  // Until both outputs end; ErrCanceled once opts.cancel_fd is readable.
  Result<void> Run() {
    while (streams_[0].open || streams_[1].open) {
      pollfd fds[4];
      for (int i = 0; i < 2; ++i) fds[i] = {streams_[i].open ? streams_[i].from : -1, POLLIN, 0};
      const bool want_input = input_open_ && sent_ == pending_.size();
      fds[2] = {want_input ? opts_.in_fd : (input_open_ ? channel_.fd() : -1),
                static_cast<short>(want_input ? POLLIN : POLLOUT), 0};
      fds[3] = {opts_.cancel_fd, POLLIN, 0};
      if (::poll(fds, 4, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[3].revents) return Fail(ErrCanceled);
      if (input_open_ && fds[2].revents && !input(want_input)) continue;
      for (int i = 0; i < 2; ++i) output(streams_[i], fds[i].revents);
    }
    return {};
  }

 private:
  struct Stream {
    int from = -1, to = -1;
    bool open = true;
    bool sink_ok = true;
  };

  // Reads more input when all was sent, then sends what it can. False: an
  // interrupted read, to poll again before anything else.
  bool input(bool want_input) {
    if (want_input) {
      ssize_t n = ::read(opts_.in_fd, buf_.data(), buf_.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
      if (n <= 0) {
        input_open_ = false;
        channel_.CloseStdin();
      } else {
        pending_.assign(buf_.data(), static_cast<size_t>(n));
        sent_ = 0;
      }
    }
    if (input_open_ && sent_ < pending_.size()) {
      ssize_t n = ::send(channel_.fd(), pending_.data() + sent_, pending_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent_ += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        input_open_ = false;  // the remote side no longer takes input
      }
    }
    return true;
  }

  void output(Stream& s, short revents) {
    if (!s.open || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
    ssize_t n = ::read(s.from, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      s.open = false;
      return;
    }
    // An output that fails (a full disk, say) only stops that stream; the
    // command runs on. A closed pipe ends the process with SIGPIPE first,
    // as for any program writing to one.
    if (s.sink_ok) s.sink_ok = WriteAll(s.to, buf_.data(), static_cast<size_t>(n));
  }

  tunnel::Channel& channel_;
  const ExecOptions& opts_;
  Stream streams_[2];
  bool input_open_;
  std::string pending_;
  size_t sent_ = 0;
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
};

}  // namespace

Result<int> Exec(tunnel::SessionOpener& conn, const std::string& command_line, int out_fd,
                 int err_fd, const ExecOptions& opts) {
  auto ch = conn.OpenSession();
  if (!ch) return Fail(Errorf("open ssh session: {}", ch.error()));
  auto& channel = **ch;
  if (opts.pty) {
    if (auto r = channel.RequestPty(*opts.pty); !r) return Fail(Errorf("request pty: {}", r.error()));
  }
  if (auto r = channel.Exec(command_line); !r) return Fail(Errorf("run: {}", r.error()));
  if (opts.in_fd < 0) channel.CloseStdin();
  struct Attached {
    const ExecOptions& opts;
    ~Attached() {
      if (opts.attach) opts.attach(nullptr);
    }
  } attached{opts};
  if (opts.attach) opts.attach(&channel);
  if (auto r = Relay(channel, out_fd, err_fd, opts).Run(); !r) return Fail(r.error());
  auto exit = channel.Wait();
  if (exit.status) return *exit.status;
  if (!exit.signal.empty()) return 128 + signalNumber(exit.signal);
  if (!exit.error.Empty()) return Fail(Errorf("run: {}", exit.error));
  return Fail(Error("run: remote command exited without exit status or exit signal"));
}

}  // namespace tarvale::transfer
