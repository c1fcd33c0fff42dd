#include "apps/cli/terminal/held.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <sstream>

#include "apps/cli/holder/basics.h"
#include "apps/cli/holder/holder.h"
#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"
#include "libs/buildinfo/buildinfo.h"
#include "libs/tunnel/sftp.h"

namespace tarvale::terminal {

const Error ErrHolderUnavailable = Error::Sentinel("the session holder cannot run in this session");
const Error ErrNoHeldShell = Error::Sentinel("no such shell in the session");
const Error ErrHolderNotPlaced = Error::Sentinel("the session holder is not in place");
const Error ErrHolderDamaged = Error::Sentinel("the placed session holder is not this client's");

namespace {

using holder::Frame;

constexpr double kPingEvery = 1.0;       // seconds between keep-alives
constexpr double kSilenceLimit = 5.0;    // without a frame: the connection is lost
constexpr double kWakeGrace = 2.0;       // after the client itself was frozen (a laptop asleep)
// Keys kept until the holder has them; past this the terminal is not read
// (it holds what is typed) until acknowledgements come.
constexpr size_t kUnackedLimit = 1 << 20;
constexpr size_t kInputFrame = 32768;
constexpr auto kAttachTimeout = std::chrono::seconds(20);
constexpr const char* kHolderDir = ".cache/tarvale/bin";

Error Unavailable(const std::string& why) { return Error::Wrap(why, ErrHolderUnavailable); }

// Keys in frames the holder takes whatever their number (a paste can be long).
std::string InputFrames(std::string_view keys) {
  std::string out;
  for (size_t at = 0; at < keys.size(); at += kInputFrame) {
    out += holder::Encode(holder::Frame::kInput, keys.substr(at, kInputFrame));
  }
  return out;
}

// What `uname -m` says on a machine this executable runs on.
bool SameMachine(std::string_view machine) {
  if (std::string_view(buildinfo::kArch) == "amd64") return machine == "x86_64" || machine == "amd64";
  if (std::string_view(buildinfo::kArch) == "arm64") return machine == "aarch64" || machine == "arm64";
  return false;
}

// Runs a short command in the space and collects its output.
struct Output {
  std::string out, err;
  std::optional<int> status;
};
Result<Output> RunRemote(tunnel::SshConnection& conn, const std::string& command) {
  auto ch = conn.OpenSession({.stderr_mode = tunnel::SessionOptions::Stderr::kSeparate});
  if (!ch) return Fail(ch.error());
  if (auto r = (*ch)->Exec(command); !r) return Fail(r.error());
  (*ch)->CloseStdin();
  Output o;
  char buf[4096];
  for (int fd : {(*ch)->fd(), (*ch)->stderr_fd()}) {
    if (fd < 0) continue;
    std::string& into = fd == (*ch)->fd() ? o.out : o.err;
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0 && into.size() < 65536) into.append(buf, static_cast<size_t>(n));
    }
  }
  auto exit = (*ch)->Wait();
  if (!exit.error.Message().empty()) return Fail(exit.error);
  o.status = exit.status;
  return o;
}

// The first line of a peer's text, fit for one status line.
std::string FirstLine(const std::string& s) {
  std::string line = s.substr(0, s.find('\n'));
  return SanitizeControls(ShortenPeerText(line, 200));
}

Result<void> Upload(tunnel::SshConnection& conn, const std::string& dir, const std::string& name) {
  auto ch = conn.OpenSession({.stderr_mode = tunnel::SessionOptions::Stderr::kDiscard});
  if (!ch) return Fail(ch.error());
  if (auto r = (*ch)->Subsystem("sftp"); !r) return Fail(r.error());
  auto sftp = tunnel::SftpClient::Start((*ch)->fd());
  if (!sftp) return Fail(sftp.error());
  int src = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (src < 0) return Fail(Error(ErrnoText(errno)));
  // Written under a name of its own and renamed into place: a copy under
  // the final name is always whole, whoever else is placing it.
  const std::string tmp = dir + "/.tarvale-" + holder::RandomHex(8);
  auto handle = (*sftp)->Open(tmp, tunnel::kSftpWrite | tunnel::kSftpCreate | tunnel::kSftpExclusive, 0700);
  if (!handle) {
    ::close(src);
    return Fail(handle.error());
  }
  auto written = (*sftp)->WriteFrom(*handle, src);
  ::close(src);
  Result<void> done = written ? (*sftp)->SetPermissions(*handle, 0700) : Result<void>(Fail(written.error()));
  auto closed = (*sftp)->Close(*handle);
  if (done && !closed) done = Fail(closed.error());
  if (done) done = (*sftp)->Rename(tmp, dir + "/" + name);
  if (!done) (void)(*sftp)->Remove(tmp);
  return done;
}

// Waits for the attach command's first line; whatever follows it is frames.
constexpr std::string_view kHeadMark = "tarvale-holder 1 ";
const Error ErrNoAnswer = Error::Sentinel("no answer");

// Waits for the attach command's first line of its own: a startup file of
// the remote shell may print lines ahead of it. Whatever follows it is frames.
Result<std::string> ReadHead(tunnel::Channel& ch, std::string& rest) {
  const auto deadline = std::chrono::steady_clock::now() + kAttachTimeout;
  std::string got;
  char buf[4096];
  while (true) {
    for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
      if (std::string_view(got).substr(at).starts_with(kHeadMark)) {
        rest = got.substr(nl + 1);
        return got.substr(at, nl - at);
      }
    }
    if (got.size() > 65536) return Fail(Error("the session holder answered nonsense"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Error::Wrap("no answer from the session holder", ErrNoAnswer));
    pollfd p{ch.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(ch.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error("the session holder ended"));
    got.append(buf, static_cast<size_t>(n));
  }
}

std::string ReadAllStderr(tunnel::Channel& ch) {
  std::string err;
  if (ch.stderr_fd() < 0) return err;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(ch.stderr_fd(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0 && err.size() < 4096) err.append(buf, static_cast<size_t>(n));
  }
  return err;
}

}  // namespace

holder::WindowSize LocalSize(const Terminal& term) {
  for (int fd : {term.in_fd, term.out_fd}) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
  }
  return {};
}

Result<HolderPlacement> HolderFor() {
  // This very process's executable, even when an upgrade renamed another over it.
  auto digest = holder::FileSHA256("/proc/self/exe");
  if (!digest) return Fail(Unavailable("cannot read this executable: " + digest.error().Message()));
  return HolderPlacement{std::string(kHolderDir) + "/tarvale-" + buildinfo::kVersion + "-" + digest->substr(0, 16),
                         *digest};
}

Result<void> PlaceHolder(tunnel::SshConnection& conn, const HolderPlacement& placement, bool replace) {
  const std::string dir = kHolderDir, name = placement.path.substr(dir.size() + 1);
  // From the home directory; every name here is ours (version and digest).
  // Marked lines: a startup file of the remote shell may print its own.
  const std::string probe = "cd || exit 1; echo \"tarvale-arch $(uname -m)\"; umask 077; mkdir -p " + dir +
                            " 2>/dev/null && chmod 700 .cache/tarvale " + dir + " && echo tarvale-dir-ok; test -f " +
                            placement.path + " && echo tarvale-present; exit 0";
  auto ran = RunRemote(conn, probe);
  if (!ran) return Fail(Unavailable("cannot look into the session: " + ran.error().Message()));
  std::istringstream lines(ran->out);
  std::string machine, line;
  bool dir_ok = false, present = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("tarvale-arch ")) machine = line.substr(13);
    dir_ok |= line == "tarvale-dir-ok";
    present |= line == "tarvale-present";
  }
  if (!SameMachine(machine)) {
    return Fail(Unavailable("the session's processor is " + FirstLine(machine.empty() ? "unknown" : machine) +
                            ", this client is for " + buildinfo::kArch));
  }
  if (!dir_ok) return Fail(Unavailable("cannot make ~/" + dir + " in the session"));
  if (!present || replace) {
    if (auto r = Upload(conn, dir, name); !r) return Fail(Unavailable("cannot place it: " + r.error().Message()));
  }
  return {};
}

Result<HeldAttach> AttachHeld(std::unique_ptr<tunnel::SshConnection>& conn, const HeldOptions& opts,
                              const std::string& session, uint64_t output_offset, holder::WindowSize size) {
  auto ch = conn->OpenSession({.stderr_mode = tunnel::SessionOptions::Stderr::kSeparate});
  if (!ch) return Fail(Errorf("open ssh session: {}", ch.error()));
  // The copy is checked before anything of it runs; where the space has no
  // sha256sum, the holder checks itself. Every word here is ours.
  const std::string& path = opts.placement.path;
  const std::string& digest = opts.placement.digest;
  const std::string command =
      "cd || exit 1; if command -v sha256sum >/dev/null 2>&1; then printf '%s  %s\\n' " + digest + " " + path +
      " | sha256sum -c --status >/dev/null 2>&1 || { echo 'the placed executable does not match its checksum' >&2; "
      "exit " + std::to_string(holder::kCorrupt) + "; }; set --; else set -- --digest " + digest + "; fi; exec " +
      path + " " + holder::kModeArg + " attach --session " + session + " --cols " + std::to_string(size.cols) +
      " --rows " + std::to_string(size.rows) + " --keep " + std::to_string(opts.keep_detached.count()) + " \"$@\"";
  if (auto r = (*ch)->Exec(command); !r) return Fail(Errorf("start the session holder: {}", r.error()));
  HeldAttach a;
  std::string rest;
  auto head = ReadHead(**ch, rest);
  // No answer at all: the channel goes (with the handle) rather than be waited for.
  if (!head && Is(head.error(), ErrNoAnswer)) return Fail(Unavailable(head.error().Message()));
  if (!head) {
    const std::string err = ReadAllStderr(**ch);
    const auto exit = (*ch)->Wait();
    if (exit.status == holder::kNoSession) return Fail(Error::Wrap(FirstLine(err), ErrNoHeldShell));
    if (!exit.error.Message().empty()) return Fail(exit.error);  // the connection itself failed
    // Not what this client places, or not there (127) or not runnable (126).
    if (exit.status == holder::kCorrupt) return Fail(Error::Wrap(FirstLine(err), ErrHolderDamaged));
    if (exit.status == 126 || exit.status == 127) {
      return Fail(Error::Wrap(err.empty() ? "not in place" : FirstLine(err), ErrHolderNotPlaced));
    }
    std::string why = !err.empty() ? FirstLine(err) : head.error().Message();
    if (err.empty() && exit.status) why += ", exit status " + std::to_string(*exit.status);
    if (err.empty() && !exit.signal.empty()) why += ", signal " + FirstLine(exit.signal);
    return Fail(Unavailable("it does not run there (" + why + ")"));
  }
  a.detached_others = std::atoi(head->c_str() + kHeadMark.size());
  a.frames.Feed(rest);
  std::string hello = holder::EncodeHello({output_offset, size});
  if (!WriteAll((*ch)->fd(), hello.data(), hello.size())) return Fail(Error("the session holder went away"));
  // The welcome comes first.
  const auto deadline = std::chrono::steady_clock::now() + kAttachTimeout;
  char buf[65536];
  while (true) {
    auto frame = a.frames.Next();
    if (!frame) return Fail(frame.error());
    if (*frame) {
      if ((*frame)->first == Frame::kRefused) return Fail(Error::Wrap(FirstLine((*frame)->second), ErrNoHeldShell));
      if ((*frame)->first != Frame::kWelcome) return Fail(Error("the session holder answered out of turn"));
      auto w = holder::DecodeWelcome((*frame)->second);
      if (!w) return Fail(w.error());
      // The ID goes into the command line of every re-attach: only what a
      // holder makes is taken.
      if (!holder::IsSessionID(w->session)) return Fail(Unavailable("it answered with a session ID it cannot have made"));
      a.welcome = *w;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Error("no welcome from the session holder"));
    pollfd p{(*ch)->fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read((*ch)->fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error("the session holder went away"));
    a.frames.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  a.conn = std::move(conn);
  a.channel = std::move(*ch);
  return a;
}

namespace {

struct RawTerminal {
  int fd;
  termios saved{};
  bool ok = false;
  explicit RawTerminal(int f) : fd(f) {
    if (::tcgetattr(fd, &saved) != 0) return;
    termios raw = saved;
    ::cfmakeraw(&raw);
    ok = ::tcsetattr(fd, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (ok) ::tcsetattr(fd, TCSANOW, &saved);
  }
};

// One held session's life on this side: the link while there is one, what
// the shell has shown, what was typed and not yet acknowledged.
class Session {
 public:
  Session(HeldAttach a, const HeldOptions& opts, const Terminal& term, std::ostream& status)
      : opts_(opts), term_(term), status_(status), id_(a.welcome.session) {
    Link(std::move(a));
  }
  Result<HeldEnd> Run(const ImageUploader& upload_image, const FileUploader& upload_file, const ClipReader& clip);

 private:
  void Link(HeldAttach a);
  void Lose();
  bool TryReattach();
  void Queue(std::string_view keys);
  void Send(const std::string& frame);
  void Flush();
  bool ReadLink();  // false once the shell has ended
  void Status(const std::string& text) {
    status_ << "\r\n" << opts_.dim(text) << "\r\n";
    status_.flush();
  }

  const HeldOptions& opts_;
  const Terminal& term_;
  std::ostream& status_;
  const std::string id_;
  HeldAttach link_;
  bool connected_ = false;
  std::string outgoing_;  // frames the channel has not taken yet
  std::string unacked_;   // keys sent or waiting, not yet acknowledged
  uint64_t acked_ = 0;    // keys the holder has taken
  uint64_t shown_ = 0;    // output bytes written to the terminal
  bool bracketed_ = false;
  bool exited_ = false;
  double last_heard_ = 0, last_ping_ = 0, last_tick_ = 0, lost_at_ = 0, next_try_ = 0;
  double pause_ = 0.1;
  bool gone_ = false;
  // Made as soon as the connection is lost, so that coming back does not
  // wait for a key; replaced once a handshake may have used it.
  std::shared_ptr<tunnel::PendingKey> next_key_;
};

void Session::Link(HeldAttach a) {
  link_ = std::move(a);
  const holder::Welcome& w = link_.welcome;
  // Keys the holder already took are done; the rest go again.
  const uint64_t taken = std::min<uint64_t>(std::max(w.input_received, acked_) - acked_, unacked_.size());
  unacked_.erase(0, static_cast<size_t>(taken));
  acked_ += taken;
  shown_ = std::max(shown_, w.output_from);
  outgoing_.clear();
  connected_ = true;
  last_heard_ = last_tick_ = holder::BootSeconds();
  outgoing_ = InputFrames(unacked_);
  pause_ = 0.1;
}

void Session::Lose() {
  if (!connected_) return;
  connected_ = false;
  link_.channel.reset();
  if (link_.conn) link_.conn->Close();
  link_.conn.reset();
  outgoing_.clear();
  lost_at_ = holder::BootSeconds();
  next_try_ = lost_at_;
  next_key_ = opts_.new_key();
  Status("connection lost — reconnecting…");
}

bool Session::TryReattach() {
  if (!next_key_) next_key_ = opts_.new_key();
  auto conn = opts_.redial(next_key_);
  // A service or gateway that turned the dial away never saw the key.
  const bool key_unused = !conn && (conn.error().Message().starts_with("websocket dial") ||
                                    conn.error().Message().starts_with("get connect info"));
  if (!key_unused) next_key_.reset();
  if (conn) {
    auto a = AttachHeld(*conn, opts_, id_, shown_, LocalSize(term_));
    if (a) {
      Link(std::move(*a));
      Status("reconnected");
      // The window may have changed while away: the holder was told in the hello.
      return true;
    }
    if (Is(a.error(), ErrNoHeldShell)) {
      gone_ = true;
      return false;
    }
  }
  // Soon after a drop the way back is usually open again within moments
  // (a gateway restart, a network change): try often, then less.
  const double now = holder::BootSeconds();
  next_try_ = now + pause_;
  pause_ = std::min(pause_ * 2, now - lost_at_ < 60 ? 0.5 : 5.0);
  return false;
}

void Session::Queue(std::string_view keys) {
  unacked_.append(keys);
  if (connected_) outgoing_ += InputFrames(keys);
}

void Session::Send(const std::string& frame) {
  if (connected_) outgoing_ += frame;
}

void Session::Flush() {
  while (connected_ && !outgoing_.empty()) {
    ssize_t n = ::send(link_.channel->fd(), outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return Lose();
    outgoing_.erase(0, static_cast<size_t>(n));
  }
}

bool Session::ReadLink() {
  char buf[65536];
  ssize_t n = ::recv(link_.channel->fd(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    Lose();
    return true;
  }
  last_heard_ = holder::BootSeconds();
  link_.frames.Feed(std::string_view(buf, static_cast<size_t>(n)));
  while (connected_) {
    auto frame = link_.frames.Next();
    if (!frame) {
      Lose();
      break;
    }
    if (!*frame) break;
    const auto& [type, payload] = **frame;
    if (type == Frame::kOutput) {
      bracketedPasteScanner(payload, bracketed_);
      if (!WriteAll(term_.out_fd, payload.data(), payload.size())) return false;
      shown_ += payload.size();
    } else if (type == Frame::kPong) {
      if (auto ack = holder::DecodeAck(payload); ack && ack->input_received > acked_) {
        const uint64_t taken = std::min<uint64_t>(ack->input_received - acked_, unacked_.size());
        unacked_.erase(0, static_cast<size_t>(taken));
        acked_ += taken;
      }
    } else if (type == Frame::kExit) {
      exited_ = true;
      return false;
    }
  }
  return true;
}

Result<HeldEnd> Session::Run(const ImageUploader& upload_image, const FileUploader& upload_file,
                             const ClipReader& clip) {
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGWINCH, SIGTERM, SIGHUP}) sigaddset(&watched, sig);
  int sig_fd = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sig_fd < 0) return Fail(Errorf("watch signals: {}", Error(ErrnoText(errno))));
  RawTerminal raw(term_.in_fd);
  if (!raw.ok) {
    ::close(sig_fd);
    return Fail(Errorf("set raw mode: {}", Error(ErrnoText(errno))));
  }
  SessionInput input = [this](std::string_view bytes) -> Result<void> {
    Queue(bytes);
    return {};
  };
  BracketedFlag flag = [this] { return bracketed_; };
  int ending_signal = 0;
  bool input_open = true;
  std::string buf(32768, '\0');
  while (!exited_ && !gone_) {
    const double now = holder::BootSeconds();
    // A gap in our own clock: this process was frozen (a laptop asleep, a
    // stopped job). The connection is probably dead; a keep-alive decides
    // quickly.
    if (connected_ && now - last_tick_ > kSilenceLimit) {
      last_heard_ = std::min(last_heard_, now - kSilenceLimit + kWakeGrace);
      Send(holder::Encode(Frame::kPing, ""));
      last_ping_ = now;
    }
    last_tick_ = now;
    if (connected_ && now - last_ping_ >= kPingEvery) {
      Send(holder::Encode(Frame::kPing, ""));
      last_ping_ = now;
    }
    if (connected_ && now - last_heard_ > kSilenceLimit) Lose();
    if (!connected_) {
      if (now - lost_at_ > static_cast<double>(opts_.give_up_after.count())) break;
      if (now >= next_try_ && TryReattach()) continue;
      if (gone_) break;
    }
    Flush();
    const int link_fd = connected_ ? link_.channel->fd() : -1;
    const bool room = unacked_.size() < kUnackedLimit;
    pollfd fds[3] = {{input_open && room ? term_.in_fd : -1, POLLIN, 0},
                     {link_fd, static_cast<short>(POLLIN | (outgoing_.empty() ? 0 : POLLOUT)), 0},
                     {sig_fd, POLLIN, 0}};
    const double wait = connected_ ? kPingEvery / 4 : std::clamp(next_try_ - holder::BootSeconds(), 0.05, 0.5);
    if (::poll(fds, 3, static_cast<int>(wait * 1000)) < 0 && errno != EINTR) break;
    if (fds[2].revents) {
      signalfd_siginfo info{};
      while (::read(sig_fd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGWINCH) {
          Send(holder::EncodeResize(LocalSize(term_)));
        } else {
          ending_signal = static_cast<int>(info.ssi_signo);
        }
      }
      if (ending_signal) break;
    }
    if (connected_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !ReadLink()) break;
    if (fds[0].revents) {
      ssize_t n = ::read(term_.in_fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // No more keys (the terminal is gone): the shell stays for later.
        input_open = false;
        break;
      }
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      if (tryPasteDrag(input, chunk, upload_file, osDragLookup, status_, flag)) continue;
      (void)splitPaste(input, chunk, [&] { return pasteImage(input, clip, upload_image, status_, flag); });
    }
  }
  ::close(sig_fd);
  link_.channel.reset();
  link_.conn.reset();
  if (ending_signal) return Fail(Error::ExitStatus(128 + ending_signal));
  if (exited_) return HeldEnd::kExited;
  if (gone_) return HeldEnd::kGone;
  return HeldEnd::kGaveUp;
}

}  // namespace

Result<HeldEnd> RunHeld(HeldAttach attached, const HeldOptions& opts, const ImageUploader& upload_image,
                        const FileUploader& upload_file, const Terminal& term, const ClipReader& clip) {
  std::ostream& status = term.status ? *term.status : std::cerr;
  Session session(std::move(attached), opts, term, status);
  return session.Run(upload_image, upload_file, clip);
}

}  // namespace tarvale::terminal
