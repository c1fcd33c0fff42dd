#include "apps/daemon/mounts/manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/base/strings.h"
#include "libs/net/peer.h"
#include "libs/tunnel/mapping.h"
#include "libs/tunnel/ssh.h"
#include "libs/tunnel/sshfs.h"

namespace tarvale::daemon::mounts {

namespace {

tunnel::DialOptions dialOptions(const Deps& deps) {
  return deps.dial_options ? deps.dial_options() : tunnel::DialOptions{};
}

constexpr int kSpaceSshPort = 22222;

// Port in host byte order of the socket's own address, or of its peer's when peer is true; -1 when
// the call fails or the address is not IPv4.
int localPort(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return r == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : -1;
}

// Copies both ways until either side ends.
void relay(int a, int b) {
  char buf[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      // poll also reports hang-ups and errors that were not asked for; read then returns 0 or -1
      // and the relay ends.
      if (!fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // The index 1 - i is the opposite end: data read from a (i = 0) goes to b. End of file on
      // one side stops both directions, and closing the descriptors is left to the caller.
      if (n <= 0 || !WriteAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}
}  // namespace

// State shared by a mount's tasks and stop. After Create has filled in the entry only its Status
// changes, so the other fields are read without mu_. The pipe is closed with the last shared_ptr,
// so a late wake-up cannot write to a reused descriptor.
struct Manager::Mount {
  MountEntry entry;
  // True when Create chose the directory: Delete then removes it, while a directory named by the
  // caller stays.
  bool autoLocal = false;
  // Cancelled by stop, so that run can tell a requested end from a failure of sshfs.
  Context ctx = Context::Background();
  int wake[2] = {-1, -1};  // written to end the relay's accept loop
  std::mutex proc_mu;       // guards pid
  pid_t pid = -1;           // sshfs, leader of its own process group
  ~Mount() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
};

Result<void> CheckDeps() {
  if (LookPath("sshfs").empty()) {
    return Fail(Error("sshfs not found in PATH — install osxfuse+sshfs (macOS) or sshfs-fuse (Linux)"));
  }
  return {};
}

Manager::Manager(Deps deps) : deps_(std::move(deps)), table_("mount", *deps_.broker) {}

Manager::~Manager() {
  // Left mounted, a dead FUSE mount point fails every later mount there.
  for (auto& [id, m] : table_.TakeAll()) stop(*m);
  tasks_.JoinAll();
}

Result<MountEntry> Manager::Create(const Context& ctx, const std::string& space_id, const std::string& remote_path,
                                   const std::string& local_path) {
  // The daemon's working directory is no place the caller knows, and a
  // path that sshfs could read as an option is no path.
  if (!local_path.empty() && !local_path.starts_with('/')) {
    return Fail(Error(fmt::format("local path must be absolute, got {}", Quote(local_path))));
  }
  if (auto r = CheckDeps(); !r) return Fail(r.error());
  auto relay = tunnel::ListenLoopback(0);
  if (!relay) return Fail(Errorf("bind proxy port: {}", relay.error()));
  auto m = prepare(space_id, remote_path, local_path);
  if (!m) {
    ::close(*relay);
    return Fail(m.error());
  }
  (*m)->ctx = ctx.WithCancel();
  MountEntry snapshot = table_.Add(*m);
  tasks_.Spawn([this, m = *m, fd = *relay] { run(m, fd); });
  deps_.logger->Info("mount created", {{"id", snapshot.ID}, {"space", space_id}, {"remote", snapshot.RemotePath},
                                       {"local", snapshot.LocalPath}});
  return snapshot;
}

// The mount's record and its mount point, ready for sshfs.
Result<std::shared_ptr<Manager::Mount>> Manager::prepare(const std::string& space_id, const std::string& remote_path,
                                                         const std::string& local_path) {
  auto m = std::make_shared<Mount>();
  m->entry.RemotePath = remote_path.empty() ? "/workspace" : remote_path;
  m->entry.SpaceID = space_id;
  m->entry.SpaceSlug = deps_.slug(space_id);
  m->entry.LocalPath = local_path;
  if (local_path.empty()) {
    m->entry.LocalPath = deps_.mounts_dir + "/" + tunnel::MountName(m->entry.SpaceSlug, space_id);
    m->autoLocal = true;
  }
  struct stat st{};
  if (::stat(m->entry.LocalPath.c_str(), &st) != 0 && errno == ENOTCONN) {
    // What a killed sshfs leaves behind: clear it before mounting on it.
    (void)RunProcess({.argv = {"fusermount", "-u", m->entry.LocalPath}, .timeout = std::chrono::seconds(10)});
  }
  if (auto r = MkdirAll(m->entry.LocalPath, 0755); !r) return Fail(Errorf("create mount dir: {}", r.error()));
  if (::pipe2(m->wake, O_CLOEXEC) != 0) return Fail(Errorf("bind proxy port: pipe: {}", ErrnoText(errno)));
  m->entry.ID = tunnels::NewID();
  m->entry.Status = "mounting";
  return m;
}

void Manager::run(const std::shared_ptr<Mount>& m, int relay_fd) {
  const int port = localPort(relay_fd, false);
  tasks_.Spawn([this, m, relay_fd] { proxyAccept(m, relay_fd); });
  MountEntry e = table_.Snapshot(*m);
  tunnel::SshfsCommand cmd{
      .before = {"-p", std::to_string(port)},
      .options = {"StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "reconnect", "ServerAliveInterval=15",
                  "ServerAliveCountMax=3"},
      .after = {"-f"},
      .end_of_options = true,
      .source = "agent@127.0.0.1:" + e.RemotePath,
      .mount_point = e.LocalPath,
  };
  if (deps_.identity_file) {
    auto key = deps_.identity_file();
    if (key) {
      cmd.identity_file = *key;
    } else {
      deps_.logger->Warn("no tarvale key for sshfs", {{"id", e.ID}, {"err", key.error().Message()}});
    }
  }
  auto pid = tunnel::StartSshfs(cmd);
  if (!pid) {
    deps_.logger->Warn("sshfs start failed", {{"id", e.ID}, {"err", pid.error().Message()}});
    table_.SetStatus(e.ID, "error");
  } else {
    superviseSshfs(m, *pid, e);
  }
  (void)!::write(m->wake[1], "x", 1);  // ends the relay
}

// Until sshfs ends; one that fails on its own takes its mount out of the table.
void Manager::superviseSshfs(const std::shared_ptr<Mount>& m, pid_t pid, const MountEntry& e) {
  {
    std::lock_guard lock(m->proc_mu);
    m->pid = pid;
  }
  table_.SetStatus(e.ID, "mounted");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  if (failed && !m->ctx.Done()) {
    std::string why = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                        : fmt::format("signal: {}", WTERMSIG(status));
    deps_.logger->Warn("sshfs exited unexpectedly", {{"id", e.ID}, {"err", why}});
    table_.SetStatus(e.ID, "error");
    table_.Evict(e.ID);
  }
  ::kill(-pid, SIGKILL);
  std::lock_guard lock(m->proc_mu);
  m->pid = -1;
}

void Manager::proxyAccept(const std::shared_ptr<Mount>& m, int relay_fd) {
  pollfd fds[2] = {{relay_fd, POLLIN, 0}, {m->wake[0], POLLIN, 0}};
  while (::poll(fds, 2, -1) > 0 && !fds[1].revents) {
    int c = ::accept4(relay_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The relay's connections are authorised by this user's gateway token:
    // another user of the machine must not reach the space through it.
    if (net::LoopbackPeerUID(c) != static_cast<int>(::getuid())) {
      deps_.logger->Warn("proxy: refused a connection of another user", {{"id", m->entry.ID}});
      ::close(c);
      continue;
    }
    tasks_.Spawn([this, space = m->entry.SpaceID, c] { proxyConn(space, c); });
  }
  ::close(relay_fd);
}

void Manager::proxyConn(const std::string& space_id, int client_fd) {
  auto log_fail = [&](const char* msg, const Error& err) {
    deps_.logger->Warn(msg, {{"space", space_id}, {"err", err.Message()}});
    ::close(client_fd);
  };
  auto gw = deps_.connect(space_id);
  if (!gw) return log_fail("proxy: connect space failed", gw.error());
  auto conn = tunnel::DialSSH(gw->ws_url, gw->token, deps_.insecure(), dialOptions(deps_));
  if (!conn) return log_fail("proxy: dial SSH failed", conn.error());
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return log_fail("proxy: dial pod SSH failed", Error(ErrnoText(errno)));
  }
  if (auto r = (*conn)->ForwardSocket(sv[1], "localhost", kSpaceSshPort); !r) {
    ::close(sv[0]);
    return log_fail("proxy: dial pod SSH failed", r.error());
  }
  relay(client_fd, sv[0]);
  ::close(sv[0]);
  ::close(client_fd);
  (*conn)->Close();
}

// Called without mu_ and after the mount has left the map, since the unmount may take up to ten
// seconds. It does not wait for the tasks.
void Manager::stop(Mount& m) {
  (void)RunProcess({.argv = {"fusermount", "-u", m.entry.LocalPath}, .timeout = std::chrono::seconds(10)});
  {
    std::lock_guard lock(m.proc_mu);
    // A negative argument to kill addresses the whole process group.
    if (m.pid > 0) ::kill(-m.pid, SIGKILL);
  }
  m.ctx.Cancel();
  (void)!::write(m.wake[1], "x", 1);
}

Result<void> Manager::Delete(const std::string& id) {
  auto m = table_.Take(id);
  if (!m) return Fail(Error(fmt::format("mount {} not found", id)));
  stop(*m);
  if (m->autoLocal) ::rmdir(m->entry.LocalPath.c_str());
  table_.AnnounceRemoved(id);
  deps_.logger->Info("mount deleted", {{"id", id}});
  return {};
}

std::vector<MountEntry> Manager::List() const { return table_.List(); }

std::optional<MountEntry> Manager::Get(const std::string& id) const { return table_.Get(id); }

void Manager::CancelForSpace(const std::string& space_id) {
  // List returns copies, so Delete can take mu_ and change the map during the loop.
  for (const auto& m : List()) {
    if (m.SpaceID == space_id) (void)Delete(m.ID);
  }
}

}  // namespace tarvale::daemon::mounts
