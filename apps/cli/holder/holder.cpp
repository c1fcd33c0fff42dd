#include "apps/cli/holder/holder.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apps/cli/holder/basics.h"
#include "apps/cli/holder/protocol.h"
#include "apps/cli/holder/ring.h"
#include "libs/base/atomic_file.h"
#include "libs/base/peer_user.h"

namespace tarvale::holder {
namespace {

constexpr size_t kRingBytes = 1 << 20;      // output kept for a client that comes back
constexpr size_t kChunk = 32768;            // output per frame
constexpr size_t kClientBacklog = 256 << 10;  // unsent output before the shell is made to wait
constexpr int kClientSilence = 10;          // seconds without a frame: the client is gone
constexpr uint64_t kAckEvery = 64 << 10;    // input bytes between acknowledgements

struct Args {
  std::string session = "new";
  WindowSize size;
  long keep = 8 * 3600;
  std::string digest;
};

int Refuse(int status, const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return status;
}

std::optional<Args> Parse(int argc, char** argv) {
  Args a;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    const bool number = !value.empty() && *end == '\0' && n >= 0;
    if (key == "--session") {
      a.session = value;
    } else if (key == "--digest") {
      a.digest = value;
    } else if (key == "--cols" && number && n > 0 && n < 65536) {
      a.size.cols = static_cast<uint16_t>(n);
    } else if (key == "--rows" && number && n > 0 && n < 65536) {
      a.size.rows = static_cast<uint16_t>(n);
    } else if (key == "--keep" && number && n > 0) {
      a.keep = n;
    } else {
      return std::nullopt;
    }
  }
  if ((argc - 3) % 2 != 0) return std::nullopt;
  return a;
}

// A folder of ours that nobody else may enter: made when missing, refused
// when it is a link, someone else's, or open to others and cannot be closed.
bool PrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

std::optional<std::string> SessionsDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  const std::string cache = std::string(home) + "/.cache";
  if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  const std::string ours = cache + "/tarvale";
  if (!PrivateDir(ours) || !PrivateDir(ours + "/sessions")) return std::nullopt;
  return ours + "/sessions";
}

struct SessionFiles {
  std::string socket, state;
};
SessionFiles FilesOf(const std::string& dir, const std::string& id) {
  return {dir + "/" + id + ".sock", dir + "/" + id + ".state"};
}

struct Listed {
  std::string id;
  long created = 0;
  bool attached = false;
};

// The live holders of this folder; files of holders that are gone are removed.
std::vector<Listed> ListSessions(const std::string& dir) {
  std::vector<Listed> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.ends_with(".state")) continue;
    const std::string id = name.substr(0, name.size() - 6);
    if (!IsSessionID(id)) continue;
    const SessionFiles files = FilesOf(dir, id);
    auto text = ReadFile(files.state, 256);
    long created = 0, pid = 0, attached = 0;
    if (!text || std::sscanf(text->c_str(), "%ld %ld %ld", &created, &pid, &attached) != 3 || pid <= 0 ||
        (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      ::unlink(files.state.c_str());
      ::unlink(files.socket.c_str());
      continue;
    }
    out.push_back({id, created, attached != 0});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.created > b.created; });
  return out;
}

int ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !PeerIsThisUser(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string UserShell() {
  if (const char* shell = std::getenv("SHELL"); shell && *shell == '/' && ::access(shell, X_OK) == 0) return shell;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell == '/' &&
                                          ::access(pw->pw_shell, X_OK) == 0) {
    return pw->pw_shell;
  }
  return ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
}

// One byte with room for two descriptors beside it: how the attach command
// hands its standard input and output to the holder.
struct TwoFdMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr msg{};
  TwoFdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  TwoFdMessage(const TwoFdMessage&) = delete;
  TwoFdMessage& operator=(const TwoFdMessage&) = delete;
};

// The holder proper: one shell on a pseudo-terminal, at most one client at a
// time on the socket, the terminal read at all times while no client is.
class Holder {
 public:
  Holder(std::string dir, std::string id, const Args& args)
      : dir_(std::move(dir)), id_(std::move(id)), files_(FilesOf(dir_, id_)), keep_(args.keep),
        size_(args.size), ring_(kRingBytes), created_(static_cast<long>(::time(nullptr))) {}

  // Reports "ok" or why not on ready_fd, then serves until the end.
  int Run(int ready_fd);

 private:
  bool Listen();
  bool StartShell();
  void SaveState();
  void Accept();
  void Detach();
  void ReadShell(bool drain = false);
  void ReadClient();
  void WriteClient();
  void WriteShell();
  void OnFrame(Frame type, const std::string& payload);
  void ApplySize(bool redraw);
  void ReapShell();
  void EndShell();
  size_t Backlog() const { return static_cast<size_t>(ring_.End() - sent_) + out_.size(); }
  uint64_t Written() const { return input_received_ - to_shell_.size(); }  // keys the terminal took

  const std::string dir_, id_;
  const SessionFiles files_;
  const long keep_;
  WindowSize size_;
  OutputRing ring_;
  const long created_;
  int listen_fd_ = -1, master_ = -1, sigchld_ = -1;
  // The attached client: the attach command's control socket, and its
  // standard input and output (the SSH channel), handed over on that socket.
  int client_ = -1, cin_ = -1, cout_ = -1;
  pid_t shell_ = -1;
  std::optional<int> exit_status_;
  bool hello_ = false, said_bye_ = false;
  int attaches_ = 0;
  FrameReader frames_;
  std::string out_;        // framed bytes on their way to the client
  uint64_t sent_ = 0;      // output offset framed for the client so far
  std::string to_shell_;   // keys on their way to the terminal
  uint64_t input_received_ = 0, input_acked_ = 0;
  double last_heard_ = 0, detached_since_ = 0;
};

bool Holder::Listen() {
  sockaddr_un addr{};
  if (files_.socket.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, files_.socket.c_str(), files_.socket.size() + 1);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::unlink(files_.socket.c_str());
  return listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         ::chmod(files_.socket.c_str(), 0600) == 0 && ::listen(listen_fd_, 4) == 0;
}

bool Holder::StartShell() {
  winsize ws{size_.rows, size_.cols, 0, 0};
  const std::string shell = UserShell();
  std::string base = shell.substr(shell.rfind('/') + 1);
  const std::string login_name = "-" + base;  // a login shell, as sshd starts it
  const std::string session_var = "TARVALE_SESSION=" + id_;
  shell_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (shell_ < 0) return false;
  if (shell_ == 0) {
    ::setenv("TERM", "xterm-256color", 1);
    ::putenv(const_cast<char*>(session_var.c_str()));
    // The holder ignores SIGHUP and SIGPIPE; the shell and its jobs must not
    // (an ignored signal stays ignored across exec).
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(shell.c_str(), login_name.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  SetNonBlocking(master_);
  return true;
}

void Holder::SaveState() {
  char line[96];
  std::snprintf(line, sizeof line, "%ld %ld %d\n", created_, static_cast<long>(::getpid()), client_ >= 0 ? 1 : 0);
  (void)WriteFileAtomic(files_.state, line, 0600);
}

int Holder::Run(int ready_fd) {
  auto report = [&](const char* text) {
    (void)WriteAll(ready_fd, text, std::strlen(text));
    ::close(ready_fd);
  };
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  sigchld_ = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigchld_ < 0 || !Listen()) {
    report("cannot listen for clients");
    return 1;
  }
  if (!StartShell()) {
    report("cannot start a shell on a pseudo-terminal");
    ::unlink(files_.socket.c_str());
    return 1;
  }
  SaveState();
  report("ok");
  detached_since_ = BootSeconds();
  while (true) {
    const bool read_shell = master_ >= 0 && (client_ < 0 || Backlog() < kClientBacklog);
    pollfd fds[6] = {{listen_fd_, POLLIN, 0},
                     {sigchld_, POLLIN, 0},
                     {read_shell ? master_ : -1, static_cast<short>(POLLIN | (to_shell_.empty() ? 0 : POLLOUT)), 0},
                     {cin_, POLLIN, 0},
                     {hello_ && (Backlog() > 0 || !out_.empty()) ? cout_ : -1, POLLOUT, 0},
                     {client_, POLLIN, 0}};
    if (!read_shell && master_ >= 0 && !to_shell_.empty()) fds[2] = {master_, POLLOUT, 0};
    if (::poll(fds, 6, 1000) < 0 && errno != EINTR) break;
    if (fds[1].revents) {
      signalfd_siginfo info;
      while (::read(sigchld_, &info, sizeof info) > 0) {
      }
      ReapShell();
    }
    if (fds[0].revents) Accept();
    if (fds[2].revents & POLLOUT) WriteShell();
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) ReadShell();
    if (client_ >= 0 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR))) ReadClient();
    // Keys and output move on at once rather than a poll later: that round
    // would be on every keystroke's way.
    if (master_ >= 0 && !to_shell_.empty()) WriteShell();
    if (client_ >= 0 && hello_ && ((fds[4].revents & (POLLOUT | POLLERR | POLLHUP)) || Backlog() > 0)) WriteClient();
    // The attach command ended (its connection dropped): the client is gone.
    if (client_ >= 0 && (fds[5].revents & (POLLIN | POLLHUP | POLLERR))) Detach();
    const double now = BootSeconds();
    if (client_ >= 0 && now - last_heard_ > kClientSilence) Detach();
    // The shell is over and its last output and status went to a client.
    if (exit_status_ && master_ < 0 && client_ >= 0 && hello_ && Backlog() == 0) {
      if (said_bye_) break;  // the exit frame went out
      out_ = EncodeExit({*exit_status_});
      said_bye_ = true;
      WriteClient();
      if (client_ >= 0 && out_.empty()) break;
    }
    if (client_ < 0 && now - detached_since_ > static_cast<double>(keep_)) break;
  }
  EndShell();
  ::unlink(files_.socket.c_str());
  ::unlink(files_.state.c_str());
  return 0;
}

void Holder::Accept() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (!PeerIsThisUser(fd)) {
    ::close(fd);
    return;
  }
  // The attach command hands over its standard input and output at once.
  timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  TwoFdMessage m;
  msghdr& msg = m.msg;
  int passed[2] = {-1, -1};
  if (::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC) == 1) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      std::vector<int> got((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      std::memcpy(got.data(), CMSG_DATA(c), got.size() * sizeof(int));
      for (size_t i = 0; i < got.size(); ++i) {
        if (i < 2 && passed[i] < 0) {
          passed[i] = got[i];
        } else {
          ::close(got[i]);  // more than was asked for
        }
      }
    }
  }
  if (passed[0] < 0 || passed[1] < 0 || (msg.msg_flags & MSG_CTRUNC)) {
    for (int p : passed) {
      if (p >= 0) ::close(p);
    }
    ::close(fd);
    return;
  }
  // A newer client wins: the older one's connection is as good as gone.
  if (client_ >= 0) Detach();
  client_ = fd;
  cin_ = passed[0];
  cout_ = passed[1];
  SetNonBlocking(client_);
  SetNonBlocking(cin_);
  SetNonBlocking(cout_);
  hello_ = false;
  frames_ = FrameReader();
  out_.clear();
  last_heard_ = BootSeconds();
  SaveState();
}

void Holder::Detach() {
  for (int* fd : {&client_, &cin_, &cout_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  hello_ = false;
  said_bye_ = false;
  out_.clear();
  detached_since_ = BootSeconds();
  SaveState();
}

void Holder::ReadShell(bool drain) {
  char buf[65536];
  // A turn of the loop takes a bounded share, and nothing more than an
  // attached client can be sent: keys and the client's frames go on, and a
  // fast writer never pushes unsent output out of the ring.
  size_t budget = drain ? SIZE_MAX : 4 * sizeof buf;
  while (master_ >= 0 && budget > 0) {
    if (!drain && client_ >= 0 && Backlog() >= kClientBacklog) return;
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      ring_.Append(std::string_view(buf, static_cast<size_t>(n)));
      budget -= std::min(budget, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && errno == EAGAIN) return;
    // EIO: the last holder of the terminal's other side is gone.
    ::close(master_);
    master_ = -1;
    to_shell_.clear();
    ReapShell();
  }
}

void Holder::WriteShell() {
  ssize_t n = ::write(master_, to_shell_.data(), to_shell_.size());
  if (n > 0) to_shell_.erase(0, static_cast<size_t>(n));
  // Keys are acknowledged once the terminal took them, as they go: the
  // client's window of unacknowledged keys bounds what waits here, and a
  // long paste keeps moving.
  if (client_ >= 0 && hello_ && Written() - input_acked_ >= kAckEvery) {
    out_ += EncodeAck({Written()});
    input_acked_ = Written();
  }
}


void Holder::ReadClient() {
  char buf[65536];
  ssize_t n = ::read(cin_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) return Detach();
  last_heard_ = BootSeconds();
  frames_.Feed(std::string_view(buf, static_cast<size_t>(n)));
  while (client_ >= 0) {
    auto frame = frames_.Next();
    if (!frame) return Detach();
    if (!*frame) return;
    OnFrame((*frame)->first, (*frame)->second);
  }
}

void Holder::OnFrame(Frame type, const std::string& payload) {
  if (!hello_ && type != Frame::kHello) return Detach();
  switch (type) {
    case Frame::kHello: {
      auto h = DecodeHello(payload);
      if (!h || hello_) return Detach();
      hello_ = true;
      sent_ = std::max(h->output_offset, ring_.Begin());
      sent_ = std::min(sent_, ring_.End());
      out_ = EncodeWelcome({input_received_, sent_, id_});
      size_ = h->size;
      // Coming back to a full-screen program: it redraws on a window change.
      ApplySize(++attaches_ > 1);
      return;
    }
    case Frame::kInput:
      input_received_ += payload.size();
      if (master_ >= 0) to_shell_ += payload;
      return;
    case Frame::kResize:
      if (auto s = DecodeResize(payload)) {
        size_ = *s;
        ApplySize(false);
      }
      return;
    case Frame::kPing:
      out_ += EncodeAck({Written()});
      input_acked_ = Written();
      return;
    default:
      return Detach();
  }
}

void Holder::ApplySize(bool redraw) {
  if (master_ < 0 || size_.cols == 0 || size_.rows == 0) return;
  winsize was{};
  ::ioctl(master_, TIOCGWINSZ, &was);
  winsize ws{size_.rows, size_.cols, 0, 0};
  ::ioctl(master_, TIOCSWINSZ, &ws);
  // The kernel signals only a change; an unchanged size is signalled here.
  if (redraw && was.ws_row == ws.ws_row && was.ws_col == ws.ws_col) {
    pid_t group = ::tcgetpgrp(master_);
    if (group > 0) ::kill(-group, SIGWINCH);
  }
}

void Holder::WriteClient() {
  while (true) {
    if (out_.empty()) {
      if (sent_ < ring_.Begin()) sent_ = ring_.Begin();  // fell too far behind: the oldest kept
      std::string_view chunk = ring_.Read(sent_, kChunk);
      if (chunk.empty()) return;
      out_ = Encode(Frame::kOutput, chunk);
      sent_ += chunk.size();
    }
    ssize_t n = ::write(cout_, out_.data(), out_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return Detach();
    out_.erase(0, static_cast<size_t>(n));
    if (!out_.empty()) return;
  }
}

void Holder::ReapShell() {
  if (shell_ <= 0 || exit_status_) return;
  int status = 0;
  if (::waitpid(shell_, &status, WNOHANG) != shell_) return;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // What the shell wrote last is still in the terminal: take it before closing.
  if (master_ >= 0) {
    ReadShell(true);
    if (master_ >= 0) {
      ::close(master_);
      master_ = -1;
      to_shell_.clear();
    }
  }
  detached_since_ = client_ < 0 ? BootSeconds() : detached_since_;
}

// A terminal hang-up, as when a terminal window closes: the shell and its
// jobs get SIGHUP, and SIGKILL if they do not go.
void Holder::EndShell() {
  if (master_ >= 0) {
    pid_t group = ::tcgetpgrp(master_);
    if (group > 0) ::kill(-group, SIGHUP);
    ::close(master_);
    master_ = -1;
  }
  if (shell_ <= 0 || exit_status_) return;
  ::kill(-shell_, SIGHUP);
  ::kill(shell_, SIGHUP);
  for (int i = 0; i < 20; ++i) {
    if (::waitpid(shell_, nullptr, WNOHANG) == shell_) return;
    ::usleep(50 * 1000);
  }
  ::kill(-shell_, SIGKILL);
  ::waitpid(shell_, nullptr, 0);
}

// Starts the holder as a process of its own session, detached from the SSH
// channel that runs this (its descriptors would keep the channel open).
int StartHolder(const std::string& dir, const std::string& id, const Args& args) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return Refuse(kNoStart, "cannot start the session holder");
  pid_t first = ::fork();
  if (first < 0) return Refuse(kNoStart, "cannot start the session holder");
  if (first == 0) {
    ::close(ready[0]);
    ::setsid();
    pid_t second = ::fork();
    if (second != 0) _exit(second < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    if (const char* home = std::getenv("HOME")) (void)!::chdir(home);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    Holder holder(dir, id, args);
    _exit(holder.Run(ready[1]));
  }
  ::close(ready[1]);
  ::waitpid(first, nullptr, 0);
  char buf[128] = {};
  ssize_t n = 0;
  while ((n = ::read(ready[0], buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  const std::string answer(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (answer != "ok") return Refuse(kNoStart, answer.empty() ? "the session holder did not start" : answer);
  return 0;
}

// Hands our standard input and output (the SSH channel) to the holder,
// which reads and writes them itself, and lives until the holder lets go:
// the channel ends with this process.
int HandOver(int sock) {
  TwoFdMessage m;
  msghdr& msg = m.msg;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(2 * sizeof(int));
  const int fds[2] = {0, 1};
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  if (::sendmsg(sock, &msg, MSG_NOSIGNAL) != 1) return Refuse(kNoSession, "cannot hand the connection to the holder");
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(null, 0);
  ::dup2(null, 1);
  while (true) {
    ssize_t n = ::read(sock, &m.byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
  }
}

int Attach(int argc, char** argv) {
  auto args = Parse(argc, argv);
  if (!args) return Refuse(kUsage, "usage: __session-holder attach --session new|latest|ID [--cols N --rows N] "
                                   "[--keep SECONDS] [--digest SHA256]");
  if (!args->digest.empty() && FileSHA256("/proc/self/exe").value_or("") != args->digest) {
    return Refuse(kCorrupt, "the placed executable does not match its checksum");
  }
  auto dir = SessionsDir();
  if (!dir) return Refuse(kNoDirectory, "cannot make a private ~/.cache/tarvale/sessions");
  std::vector<Listed> sessions = ListSessions(*dir);
  std::string id = args->session;
  if (id == "new") {
    id = RandomHex(16);
    if (id.empty()) return Refuse(kNoStart, "no random session ID");
    if (int r = StartHolder(*dir, id, *args); r != 0) return r;
  } else if (id == "latest") {
    auto it = std::find_if(sessions.begin(), sessions.end(), [](const Listed& s) { return !s.attached; });
    if (it == sessions.end()) return Refuse(kNoSession, "no detached shell");
    id = it->id;
  } else if (!IsSessionID(id) || std::none_of(sessions.begin(), sessions.end(), [&](const Listed& s) { return s.id == id; })) {
    return Refuse(kNoSession, "no such shell");
  }
  int sock = ConnectTo(FilesOf(*dir, id).socket);
  if (sock < 0) return Refuse(kNoSession, "no such shell");
  // The count of other shells left without a client goes ahead of the
  // holder's frames, as a line of its own.
  const auto detached = std::count_if(sessions.begin(), sessions.end(),
                                      [&](const Listed& s) { return !s.attached && s.id != id; });
  std::string head = "tarvale-holder 1 " + std::to_string(detached) + "\n";
  if (!WriteAll(1, head.data(), head.size())) return 0;
  return HandOver(sock);
}

}  // namespace

int Main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc >= 3 && std::string(argv[2]) == "attach") return Attach(argc, argv);
  return Refuse(kUsage, "usage: __session-holder attach …");
}

}  // namespace tarvale::holder
