#include "apps/daemon/sharing/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "libs/base/peer_user.h"
#include "libs/share/protocol.h"

namespace tarvale::daemon::sharing {
namespace {

using nlohmann::json;
using Stderr = tunnel::SessionOptions::Stderr;

constexpr std::chrono::milliseconds kRequestTimeout(5000);

std::string Bare(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A space ID as the service makes them; anything else is not asked for.
bool PlausibleID(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char ch : id) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return false;
  }
  return true;
}

std::optional<Stderr> ModeOf(const std::string& name) {
  if (name == "separate") return Stderr::kSeparate;
  if (name == "merge") return Stderr::kMerge;
  if (name == "discard") return Stderr::kDiscard;
  return std::nullopt;
}

json Answer(const Result<void>& r) {
  if (r) return {{"ok", true}};
  return {{"error", r.error().Message()}};
}

json ExitMessage(const tunnel::ChannelExit& exit) {
  json e = json::object();
  if (exit.status) e["status"] = *exit.status;
  if (!exit.signal.empty()) e["signal"] = exit.signal;
  if (!exit.error.Empty()) e["error"] = exit.error.Message();
  return {{"exit", e}};
}

// One request on a lent channel, answered unless it wants no answer.
void Handle(tunnel::Channel& ch, int fd, const json& msg) {
  const std::string op = share::Text(msg, "op");
  if (op == "resize") {
    ch.Resize(share::Number(msg, "cols", 80), share::Number(msg, "rows", 24));
    return;
  }
  Result<void> r;
  if (op == "pty") {
    tunnel::PtyRequest pty;
    if (auto t = share::Text(msg, "term"); !t.empty()) pty.term = t;
    pty.cols = share::Number(msg, "cols", 80);
    pty.rows = share::Number(msg, "rows", 24);
    r = ch.RequestPty(pty);
  } else if (op == "env") {
    r = ch.SetEnv(share::Text(msg, "name"), share::Text(msg, "value"));
  } else if (op == "exec") {
    r = ch.Exec(share::Text(msg, "command"));
  } else if (op == "shell") {
    r = ch.Shell();
  } else if (op == "subsystem") {
    r = ch.Subsystem(share::Text(msg, "name"));
  } else {
    r = Fail(Error("unknown request"));
  }
  (void)share::SendLine(fd, Answer(r));
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(const std::string& path, ServerDeps deps) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return Fail(Errorf("socket path too long: {}", path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", ErrnoText(errno)));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());  // a stale socket of an earlier daemon; the API socket's lock is ours
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Errorf("listen on {}: {}", path, ErrnoText(e)));
  }
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    ::close(fd);
    return Fail(Errorf("eventfd: {}", ErrnoText(errno)));
  }
  return std::unique_ptr<Server>(new Server(path, fd, stop, std::move(deps)));
}

Server::Server(std::string path, int listen_fd, int stop_fd, ServerDeps deps)
    : path_(std::move(path)), listen_fd_(listen_fd), stop_fd_(stop_fd), deps_(std::move(deps)),
      accept_([this] { acceptLoop(); }) {}

Server::~Server() {
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (accept_.joinable()) accept_.join();
  ::unlink(path_.c_str());
  ::close(listen_fd_);
  {
    // Each conversation ends at its next read; its channel closes with it.
    std::lock_guard lock(mu_);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  // A conversation waiting on a connection (an open, a request) is freed
  // when it closes; one still dialling ends within the dial's limits.
  deps_.connections->Shutdown();
  conversations_.JoinAll();
  ::close(stop_fd_);
}

void Server::acceptLoop() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  // This thread also closes the connections left unused.
  std::optional<std::chrono::milliseconds> reap_in;
  while (true) {
    pollfd p[3] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {deps_.connections->WakeFd(), POLLIN, 0}};
    int timeout = reap_in ? static_cast<int>(std::min<int64_t>(reap_in->count(), INT32_MAX)) : -1;
    int ready = ::poll(p, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (ready == 0 || p[2].revents) reap_in = deps_.connections->ReapIdle();
    if (!p[0].revents) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The socket's file is this user's alone; a peer of another user got
    // in only through a changed mode.
    if (!PeerIsThisUser(fd)) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (clients_.size() >= deps_.max_clients) {
        (void)share::SendLine(fd, {{"error", "too many shared channels"}});
        ::close(fd);
        continue;
      }
      clients_.insert(fd);
    }
    conversations_.Spawn([this, fd] {
      serve(fd);
      std::lock_guard lock(mu_);
      clients_.erase(fd);
      ::close(fd);
    });
  }
}

void Server::serve(int fd) {
  share::LineReader reader(fd);
  auto req = reader.Next(kRequestTimeout);
  for (int passed : reader.TakeFds()) ::close(passed);
  if (!req || share::Text(*req, "op") != "open") return;
  auto refuse = [&](const std::string& why) { (void)share::SendLine(fd, {{"error", why}}); };
  if (Bare(share::Text(*req, "api_url")) != Bare(deps_.api_url)) return refuse("the daemon works with another service");
  const std::string user = deps_.user_id();
  if (user.empty() || share::Text(*req, "user") != user) return refuse("the daemon works for another account");
  if (deps_.insecure() && !req->value("insecure", false)) {
    return refuse("the daemon skips TLS verification and this command does not");
  }
  const std::string space = share::Text(*req, "space");
  if (!PlausibleID(space)) return refuse("not a session ID");
  auto mode = ModeOf(share::Text(*req, "stderr"));
  if (!mode) return refuse("unknown standard error mode");

  auto ch = deps_.connections->Open(user, space, {.stderr_mode = *mode});
  if (!ch) {
    deps_.logger->Warn("shared connection failed", {{"space_id", space}, {"err", ch.error().Message()}});
    return refuse(ch.error().Message());
  }
  struct Released {
    Connections& conns;
    const std::string &user, &space;
    ~Released() { conns.Release(user, space); }
  } released{*deps_.connections, user, space};
  auto channel = std::move(*ch);  // goes before the release: closes the channel

  auto [data, err] = channel->TakeFds();
  if (*mode == Stderr::kDiscard && err >= 0) {
    ::close(err);  // nobody reads it: what comes is dropped
    err = -1;
  }
  std::vector<int> fds = {data};
  if (err >= 0) fds.push_back(err);
  auto sent = share::SendLine(fd, {{"ok", true}}, fds);
  for (int f : fds) ::close(f);  // the client's alone now: its exit is their end
  if (!sent) return;

  while (true) {
    if (!reader.HasLine()) {
      pollfd p[2] = {{fd, POLLIN, 0}, {channel->ExitFd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (!p[0].revents && p[1].revents) {
        (void)share::SendLine(fd, ExitMessage(channel->Wait()));
        return;
      }
    }
    auto msg = reader.Next();
    if (!msg) return;  // the client is gone: so is its channel
    for (int passed : reader.TakeFds()) ::close(passed);  // nothing here takes fds
    Handle(*channel, fd, *msg);
  }
}

}  // namespace tarvale::daemon::sharing
