// One thread per connection owns its libssh session and every channel. libssh
// callbacks only record requests and bytes; processes are started, fds
// registered and channels closed in the loop between polls, where libssh is
// not inside its own packet handling.
#include "tools/devserver/ssh_server.h"

#include "libs/base/atomic_file.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace tarvale::devserver {
namespace {

constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";
constexpr size_t kChannelChunk = 64 * 1024;
// The port of the SSH server inside every space (the daemon's mounts reach it).
constexpr int kSpaceSshPort = 22222;
// What a channel keeps for a child slower than its client. Beyond it bytes
// stay in libssh's buffer, which counts against the window and so stops the
// client instead of filling our memory.
constexpr size_t kMaxToChild = 1 << 20;

// The host key, made once per process and kept as its private PEM text:
// each connection's bind takes ownership of a key of its own.
const std::string& HostKeyText() {
  static const std::string text = [] {
    std::string out;
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return out;
    char* b64 = nullptr;
    if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &b64) == SSH_OK) {
      out = b64;
      ssh_string_free_char(b64);
    }
    ssh_key_free(key);
    return out;
  }();
  return text;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGABRT: return "ABRT";
    case SIGALRM: return "ALRM";
    case SIGFPE: return "FPE";
    case SIGHUP: return "HUP";
    case SIGILL: return "ILL";
    case SIGINT: return "INT";
    case SIGKILL: return "KILL";
    case SIGPIPE: return "PIPE";
    case SIGQUIT: return "QUIT";
    case SIGSEGV: return "SEGV";
    case SIGTERM: return "TERM";
    case SIGUSR1: return "USR1";
    case SIGUSR2: return "USR2";
    default: return nullptr;
  }
}

// A blocking connect: forwards go to nearby addresses, mostly loopback.
// Set by channel callbacks, which run on the connection's own thread.
thread_local bool t_poked = false;

int ConnectTcp(const char* host, int port) {
  if (!host || port <= 0 || port > 65535) return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Listens for a remote forward. "" and "localhost" mean loopback: a space's
// forward is not to be reachable from other machines unless asked for by address.
int ListenTcp(const std::string& host, int port) {
  if (port < 0 || port > 65535) return -1;
  std::string bind_host = host.empty() || host == "localhost" ? "127.0.0.1" : host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(bind_host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    int on = 1;
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                    bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 64) != 0)) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

int LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

std::pair<std::string, int> HostPort(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return {host, ntohs(in->sin_port)};
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return {host, ntohs(in6->sin6_port)};
}

struct Chan {
  enum class Want { kNothing, kExec, kShell, kSftp };

  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  // Set by callbacks.
  Want want = Want::kNothing;
  std::string command;
  bool pty = false;
  std::string term;
  PtySize size;
  bool resized = false;
  std::string to_child;  // from the client, not yet written to the child's stdin
  bool held = false;     // libssh keeps client bytes that to_child had no room for
  bool client_eof = false;
  bool client_closed = false;
  // Owned by the loop.
  bool started = false;
  ChildProcess proc;
  bool out_done = true, err_done = true;  // until a process runs
  bool exited = false;
  int status = 0;
  bool finished = false;

  bool socket = false;     // a forwarded TCP connection: in == out, no process
  bool eof_sent = false;
  bool in_closed = false;  // nothing reads the client's bytes any more

  // Takes the client's bytes while to_child is under its cap; libssh keeps
  // the rest in the channel's buffer.
  int Take(const char* data, uint32_t len, bool is_stderr) {
    if (in_closed || is_stderr) return static_cast<int>(len);  // no reader: dropped
    size_t room = kMaxToChild - std::min(kMaxToChild, to_child.size());
    size_t n = std::min<size_t>(len, room);
    to_child.append(data, n);
    held = n < len;
    return static_cast<int>(n);
  }
  void CloseIn() {
    if (proc.in >= 0 && proc.in != proc.out) close(proc.in);
    if (proc.in >= 0 && socket) shutdown(proc.in, SHUT_WR);
    proc.in = -1;
    in_closed = true;
  }
  // Ends a process the client no longer waits for.
  void Reap() {
    if (proc.pid > 0 && !exited) {
      kill(proc.pid, SIGKILL);
      waitpid(proc.pid, nullptr, 0);
    }
    exited = true;
  }
  void CloseAll() {
    CloseIn();
    if (proc.out >= 0) close(proc.out);
    if (proc.err >= 0) close(proc.err);
    proc.out = proc.err = -1;
  }
};

// A port the client asked us to listen on (ssh -R).
struct RemoteListener {
  std::string address;  // as the client gave it: its forwarded-tcpip channels name it
  int port = 0;         // as bound
  int fd = -1;
  bool cancelled = false;  // closed by the loop, not by the callback
};

// A connection accepted on a listener whose channel the client has yet to accept.
struct Incoming {
  Chan* chan;
  std::string address;
  int port;
  std::pair<std::string, int> peer;
};

class Connection {
 public:
  Connection(ssh_session session, SpaceSandbox box, const std::vector<std::string>* allowed_keys)
      : session_(session), box_(std::move(box)), allowed_keys_(allowed_keys) {}
  ~Connection();
  bool KeyAllowed(ssh_key key) const {
    if (!allowed_keys_) return true;
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return false;
    bool ok = std::find(allowed_keys_->begin(), allowed_keys_->end(), b64) != allowed_keys_->end();
    ssh_string_free_char(b64);
    return ok;
  }
  void Run();

 private:
  static Chan* Of(void* userdata) { return static_cast<Chan*>(userdata); }

  bool OnMessage(ssh_message msg);
  ssh_channel OpenSession();
  bool OpenDirect(ssh_message msg);
  int ServeInner();
  bool Listen(ssh_message msg);
  bool Unlisten(ssh_message msg);
  void Accept();
  void OpenIncoming();
  void DropCancelled();
  Chan* NewChan();
  void Start(Chan& c);
  void Pump(Chan& c);
  void Pull(Chan& c);
  void Finish(Chan& c);
  void Forget(Chan& c);
  void SyncFds();

  ssh_session session_;
  SpaceSandbox box_;
  const std::vector<std::string>* allowed_keys_;  // null: any key
  ssh_event event_ = nullptr;
  std::vector<std::unique_ptr<Chan>> chans_;
  std::vector<RemoteListener> listeners_;
  std::vector<Incoming> incoming_;
  std::map<int, short> registered_;  // fds on event_ with their events
  std::map<int, short> ready_;       // set by the fd callback
  std::vector<std::jthread> inner_;  // port 22222 servers; end once their channel's fd closes
  ssh_server_callbacks_struct server_cb_{};
};

Connection::~Connection() {
  for (auto& c : chans_) {
    c->Reap();
    c->CloseAll();
    ssh_remove_channel_callbacks(c->ch, &c->cb);
    ssh_channel_free(c->ch);
  }
  for (auto& [fd, ev] : registered_) ssh_event_remove_fd(event_, fd);
  for (auto& l : listeners_) close(l.fd);
  if (event_) {
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  inner_.clear();  // the channels' ends are closed: they see the end of their stream
}

// Runs inside libssh's packet handling: it may reply and bind, but fds are
// registered and our own channels opened by the loop.
bool Connection::OnMessage(ssh_message msg) {
  int type = ssh_message_type(msg);
  int subtype = ssh_message_subtype(msg);
  if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_DIRECT_TCPIP) {
    return OpenDirect(msg);
  }
  if (type == SSH_REQUEST_GLOBAL && subtype == SSH_GLOBAL_REQUEST_TCPIP_FORWARD) {
    return Listen(msg);
  }
  if (type == SSH_REQUEST_GLOBAL && subtype == SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD) {
    return Unlisten(msg);
  }
  return false;
}

ssh_channel Connection::OpenSession() {
  Chan* c = NewChan();
  return c ? c->ch : nullptr;
}

// The space's own SSH server on its port 22222 (what mounts reach): served
// on a socketpair for the channel, admitting only the keys of the space's
// ~/.ssh/authorized_keys.
int Connection::ServeInner() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  auto keys = std::make_shared<std::vector<std::string>>();
  if (auto text = ReadFile(box_.dir + "/.ssh/authorized_keys", 1 << 20)) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string type, blob;
      if (words >> type >> blob && !type.starts_with("#")) keys->push_back(blob);
    }
  }
  inner_.emplace_back([fd = sv[1], box = box_, keys] {
    ServeSpaceSsh(fd, box, keys.get());
    close(fd);
  });
  return sv[0];
}

// Forwards to a TCP address seen from the host (the sandbox shares its network).
bool Connection::OpenDirect(ssh_message msg) {
  std::string dest = ssh_message_channel_request_open_destination(msg);
  int port = ssh_message_channel_request_open_destination_port(msg);
  int fd = port == kSpaceSshPort && (dest == "localhost" || dest == "127.0.0.1") ? ServeInner()
                                                                                : ConnectTcp(dest.c_str(), port);
  if (fd < 0) return false;
  Chan* c = NewChan();
  if (!c || ssh_message_channel_request_open_reply_accept_channel(msg, c->ch) != SSH_OK) {
    close(fd);
    if (c) c->finished = c->client_closed = true;
    return c != nullptr;  // a failed reply is not to be followed by a refusal
  }
  c->socket = c->started = c->exited = true;
  c->proc.in = c->proc.out = fd;
  c->out_done = false;
  return true;
}

// Binds at once, since the reply carries the port that was picked; the loop
// registers the socket. The sandbox shares the host's network, so listening
// here is listening in the space.
bool Connection::Listen(ssh_message msg) {
  const char* address = ssh_message_global_request_address(msg);
  RemoteListener l{address ? address : "", 0, -1};
  l.fd = ListenTcp(l.address, ssh_message_global_request_port(msg));
  if (l.fd < 0) return false;
  l.port = LocalPort(l.fd);
  if (l.port <= 0 ||
      ssh_message_global_request_reply_success(msg, static_cast<uint16_t>(l.port)) != SSH_OK) {
    close(l.fd);
    return l.port > 0;  // a failed reply is not to be followed by a refusal
  }
  listeners_.push_back(std::move(l));
  return true;
}

bool Connection::Unlisten(ssh_message msg) {
  const char* address = ssh_message_global_request_address(msg);
  int port = ssh_message_global_request_port(msg);
  for (auto& l : listeners_) {
    if (!l.cancelled && l.address == (address ? address : "") && l.port == port) {
      l.cancelled = true;
      ssh_message_global_request_reply_success(msg, 0);
      return true;
    }
  }
  return false;
}

// Takes the connections waiting on the listeners; each gets a channel that
// OpenIncoming offers to the client.
void Connection::Accept() {
  for (size_t i = 0; i < listeners_.size(); ++i) {
    if (listeners_[i].cancelled || !ready_.count(listeners_[i].fd)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd;
    while ((fd = accept4(listeners_[i].fd, reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
      Chan* c = NewChan();
      if (!c) {
        close(fd);
        break;
      }
      c->socket = true;
      c->proc.in = c->proc.out = fd;  // closed with the channel, open or not
      incoming_.push_back({c, listeners_[i].address, listeners_[i].port, HostPort(peer)});
      len = sizeof peer;
    }
  }
}

// Opening is asynchronous: libssh reports SSH_AGAIN until the client answers,
// and the call is repeated after each poll.
void Connection::OpenIncoming() {
  for (size_t i = 0; i < incoming_.size();) {
    Incoming& in = incoming_[i];
    Chan& c = *in.chan;
    int blocking = ssh_is_blocking(session_);
    ssh_set_blocking(session_, 0);
    int rc = ssh_channel_open_reverse_forward(c.ch, in.address.c_str(), in.port,
                                              in.peer.first.c_str(), in.peer.second);
    ssh_set_blocking(session_, blocking);
    if (rc == SSH_AGAIN) {
      ++i;
      continue;
    }
    if (rc == SSH_OK) {
      c.started = c.exited = true;
      c.out_done = false;
    } else {
      Forget(c);
      c.CloseAll();
      c.finished = c.client_closed = true;
    }
    incoming_.erase(incoming_.begin() + static_cast<long>(i));
  }
}

// After SyncFds, which has taken cancelled listeners off the event.
void Connection::DropCancelled() {
  for (size_t i = 0; i < listeners_.size();) {
    if (listeners_[i].cancelled) {
      close(listeners_[i].fd);
      listeners_.erase(listeners_.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

Chan* Connection::NewChan() {
  auto c = std::make_unique<Chan>();
  c->ch = ssh_channel_new(session_);
  if (!c->ch) return nullptr;
  ssh_callbacks_init(&c->cb);
  c->cb.userdata = c.get();
  c->cb.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len,
                                   int is_stderr, void* u) -> int {
    t_poked = true;
    return Of(u)->Take(static_cast<const char*>(data), len, is_stderr != 0);
  };
  c->cb.channel_eof_function = [](ssh_session, ssh_channel, void* u) {
    t_poked = true;
    Of(u)->client_eof = true;
  };
  c->cb.channel_close_function = [](ssh_session, ssh_channel, void* u) {
    t_poked = true;
    Of(u)->client_closed = true;
  };
  c->cb.channel_pty_request_function = [](ssh_session, ssh_channel, const char* term, int w,
                                          int h, int, int, void* u) -> int {
    Chan* c = Of(u);
    if (c->want != Chan::Want::kNothing) return -1;
    c->pty = true;
    c->term = term ? term : "";
    c->size = {w, h};
    return 0;
  };
  c->cb.channel_pty_window_change_function = [](ssh_session, ssh_channel, int w, int h, int, int,
                                                void* u) -> int {
    Of(u)->size = {w, h};
    Of(u)->resized = true;
    return 0;
  };
  c->cb.channel_shell_request_function = [](ssh_session, ssh_channel, void* u) -> int {
    if (Of(u)->want != Chan::Want::kNothing) return -1;
    Of(u)->want = Chan::Want::kShell;
    return 0;
  };
  c->cb.channel_exec_request_function = [](ssh_session, ssh_channel, const char* cmd,
                                           void* u) -> int {
    if (Of(u)->want != Chan::Want::kNothing) return -1;
    Of(u)->want = Chan::Want::kExec;
    Of(u)->command = cmd ? cmd : "";
    return 0;
  };
  c->cb.channel_subsystem_request_function = [](ssh_session, ssh_channel, const char* name,
                                                void* u) -> int {
    if (Of(u)->want != Chan::Want::kNothing || std::strcmp(name, "sftp") != 0) return -1;
    Of(u)->want = Chan::Want::kSftp;
    return 0;
  };
  c->cb.channel_env_request_function = [](ssh_session, ssh_channel, const char*, const char*,
                                          void*) -> int { return 0; };
  ssh_set_channel_callbacks(c->ch, &c->cb);
  chans_.push_back(std::move(c));
  return chans_.back().get();
}

void Connection::Start(Chan& c) {
  c.started = true;
  std::vector<std::string> argv;
  switch (c.want) {
    case Chan::Want::kExec: argv = {"/bin/sh", "-c", c.command}; break;
    case Chan::Want::kShell: argv = {"/bin/sh", "-l"}; break;
    case Chan::Want::kSftp: argv = {kSftpServer}; break;
    case Chan::Want::kNothing: return;
  }
  if (c.want == Chan::Want::kShell && access("/bin/bash", X_OK) == 0) argv = {"/bin/bash", "-l"};
  bool pty = c.pty && c.want != Chan::Want::kSftp;
  auto proc = SpawnInSpace(box_, argv, pty ? &c.size : nullptr, c.term);
  if (!proc) {
    std::string msg = proc.error().Message() + "\n";
    ssh_channel_write_stderr(c.ch, msg.data(), static_cast<uint32_t>(msg.size()));
    ssh_channel_request_send_exit_status(c.ch, 127);
    ssh_channel_send_eof(c.ch);
    ssh_channel_close(c.ch);
    c.finished = true;
    return;
  }
  c.proc = *proc;
  c.out_done = false;
  c.err_done = c.proc.err < 0;
}

// Moves what is ready between the child and the channel, never more than the
// client's window allows, so nothing here waits on the client.
void Connection::Pump(Chan& c) {
  if (!c.started || c.finished) return;
  auto read_into_channel = [&](int fd, bool is_err, bool& done) {
    if (done || !ready_.count(fd)) return;
    uint32_t window = ssh_channel_window_size(c.ch);
    if (window == 0) return;
    char buf[kChannelChunk];
    ssize_t n = read(fd, buf, std::min<size_t>(window, sizeof buf));
    if (n > 0) {
      int w = is_err ? ssh_channel_write_stderr(c.ch, buf, static_cast<uint32_t>(n))
                     : ssh_channel_write(c.ch, buf, static_cast<uint32_t>(n));
      if (w == SSH_ERROR) done = true;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      done = true;  // a pty master reports EIO once the terminal's last user is gone
    }
  };
  read_into_channel(c.proc.out, false, c.out_done);
  if (c.proc.err >= 0) read_into_channel(c.proc.err, true, c.err_done);

  if (c.proc.in >= 0 && !c.to_child.empty()) {
    ssize_t n = write(c.proc.in, c.to_child.data(), c.to_child.size());
    if (n > 0) {
      c.to_child.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      c.to_child.clear();
      c.CloseIn();
    }
  }
  Pull(c);
  if (c.client_eof && c.to_child.empty() && !c.held && !c.pty) c.CloseIn();
  if (c.socket && c.out_done && !c.eof_sent) {
    ssh_channel_send_eof(c.ch);
    c.eof_sent = true;
  }
  if (c.pty && c.resized && c.proc.out >= 0) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(c.size.cols);
    ws.ws_row = static_cast<unsigned short>(c.size.rows);
    ioctl(c.proc.out, TIOCSWINSZ, &ws);
    c.resized = false;
  }
  if (!c.exited && c.proc.pid > 0) {
    int status = 0;
    if (waitpid(c.proc.pid, &status, WNOHANG) == c.proc.pid) {
      c.exited = true;
      c.status = status;
    }
  }
}

// Moves what libssh held back into to_child once there is room. Nothing else
// would: a client out of window sends no packet that could wake us. Reading
// all of it lets libssh refill the window from empty, which keeps its buffer
// within one window.
void Connection::Pull(Chan& c) {
  if (!c.held || (!c.in_closed && c.to_child.size() >= kMaxToChild)) return;
  c.held = false;
  int avail = ssh_channel_poll(c.ch, 0);
  if (avail <= 0) return;
  std::string bytes(static_cast<size_t>(avail), '\0');
  int n = ssh_channel_read_nonblocking(c.ch, bytes.data(), static_cast<uint32_t>(avail), 0);
  if (n > 0 && !c.in_closed) c.to_child.append(bytes, 0, static_cast<size_t>(n));
}

// Takes a channel's fds off the event before they are closed: a blocking
// libssh call (a channel's close flushes) polls the event, and a closed fd
// left there answers POLLNVAL at once, or is someone else's once reused.
void Connection::Forget(Chan& c) {
  for (int fd : {c.proc.in, c.proc.out, c.proc.err}) {
    if (fd >= 0 && registered_.erase(fd)) ssh_event_remove_fd(event_, fd);
    if (fd >= 0) ready_.erase(fd);
  }
}

void Connection::Finish(Chan& c) {
  if (c.finished) return;
  if (c.client_closed) {
    // The client gave up on the channel: its process goes with it.
    c.Reap();
    Forget(c);
    c.CloseAll();
    ssh_channel_close(c.ch);
    c.finished = true;
    return;
  }
  if (!c.started || !c.exited || !c.out_done || !c.err_done) return;
  if (c.socket) {
    if (c.proc.in >= 0) return;  // the client may still be sending
    Forget(c);
    c.CloseAll();
    ssh_channel_close(c.ch);
    c.finished = true;
    return;
  }
  Forget(c);
  c.CloseAll();
  if (WIFSIGNALED(c.status) && SignalName(WTERMSIG(c.status))) {
    ssh_channel_request_send_exit_signal(c.ch, SignalName(WTERMSIG(c.status)),
                                         WCOREDUMP(c.status) ? 1 : 0, "", "");
  } else {
    int code = WIFEXITED(c.status) ? WEXITSTATUS(c.status) : 128 + WTERMSIG(c.status);
    ssh_channel_request_send_exit_status(c.ch, code);
  }
  ssh_channel_send_eof(c.ch);
  // libssh stops handling a channel's packets after both EOFs: close it now.
  ssh_channel_close(c.ch);
  c.finished = true;
}

// Registers the fds the loop wants to hear about; done between polls only.
void Connection::SyncFds() {
  std::map<int, short> want;
  for (auto& l : listeners_) {
    if (!l.cancelled) want[l.fd] = POLLIN;
  }
  for (auto& c : chans_) {
    if (!c->started || c->finished) continue;
    bool room = ssh_channel_window_size(c->ch) > 0;
    if (!c->out_done && room) want[c->proc.out] |= POLLIN;
    if (c->proc.err >= 0 && !c->err_done && room) want[c->proc.err] |= POLLIN;
    if (c->proc.in >= 0 && !c->to_child.empty()) want[c->proc.in] |= POLLOUT;
  }
  for (auto it = registered_.begin(); it != registered_.end();) {
    auto w = want.find(it->first);
    if (w == want.end() || w->second != it->second) {
      ssh_event_remove_fd(event_, it->first);
      it = registered_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [fd, events] : want) {
    if (registered_.count(fd)) continue;
    ssh_event_add_fd(
        event_, fd, events,
        [](socket_t fd, int revents, void* u) -> int {
          (*static_cast<std::map<int, short>*>(u))[fd] |= static_cast<short>(revents);
          return 0;
        },
        &ready_);
    registered_[fd] = events;
  }
}

void Connection::Run() {
  ssh_callbacks_init(&server_cb_);
  server_cb_.userdata = this;
  server_cb_.auth_pubkey_function = [](ssh_session, const char* user, ssh_key key, char state,
                                       void* u) -> int {
    bool known = std::strcmp(user, "user") == 0 || std::strcmp(user, "agent") == 0;
    bool usable = state == SSH_PUBLICKEY_STATE_NONE || state == SSH_PUBLICKEY_STATE_VALID;
    return known && usable && static_cast<Connection*>(u)->KeyAllowed(key) ? SSH_AUTH_SUCCESS
                                                                           : SSH_AUTH_DENIED;
  };
  server_cb_.channel_open_request_session_function = [](ssh_session, void* u) -> ssh_channel {
    return static_cast<Connection*>(u)->OpenSession();
  };
  ssh_set_server_callbacks(session_, &server_cb_);
  ssh_set_message_callback(
      session_,
      [](ssh_session, ssh_message msg, void* u) -> int {
        // 0: answered here; 1: libssh gives its default (refusing) reply.
        return static_cast<Connection*>(u)->OnMessage(msg) ? 0 : 1;
      },
      this);
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY);
  if (ssh_handle_key_exchange(session_) != SSH_OK) return;

  event_ = ssh_event_new();
  if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK) return;
  while (true) {
    SyncFds();
    DropCancelled();
    ready_.clear();
    // The timeout only bounds how late an exit without output is noticed,
    // unless libssh took in something for a channel already pumped, or a
    // channel offered to the client waits for its answer.
    int timeout = t_poked ? 0 : incoming_.empty() ? 100 : 1;
    t_poked = false;
    if (ssh_event_dopoll(event_, timeout) == SSH_ERROR) break;
    if (!ssh_is_connected(session_)) break;
    Accept();
    OpenIncoming();
    for (size_t i = 0; i < chans_.size(); ++i) {
      Chan& c = *chans_[i];
      if (!c.started && !c.socket && c.want != Chan::Want::kNothing) Start(c);
      Pump(c);
      Finish(c);
    }
    for (size_t i = 0; i < chans_.size();) {
      Chan& c = *chans_[i];
      if (c.finished && (c.client_closed || ssh_channel_is_closed(c.ch))) {
        c.Reap();
        Forget(c);
        c.CloseAll();
        ssh_remove_channel_callbacks(c.ch, &c.cb);
        ssh_channel_free(c.ch);
        chans_.erase(chans_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
}

}  // namespace

void ServeSpaceSsh(int fd, const SpaceSandbox& box, const std::vector<std::string>* allowed_keys) {
  const std::string& key_text = HostKeyText();
  if (key_text.empty()) return;
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(key_text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
    return;
  ssh_bind bind = ssh_bind_new();
  ssh_session session = ssh_new();
  bool no_config = false;
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no_config);
  // The bind takes the key over.
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) ssh_key_free(key);
  // libssh closes the session's fd on free; the pipe owns ours.
  int own = dup(fd);
  if (own >= 0 && ssh_bind_accept_fd(bind, session, own) == SSH_OK) {
    Connection conn(session, box, allowed_keys);
    conn.Run();
  } else if (own >= 0) {
    close(own);
  }
  ssh_disconnect(session);
  ssh_free(session);
  ssh_bind_free(bind);
}

}  // namespace tarvale::devserver
