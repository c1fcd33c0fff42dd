#include "apps/cli/transfer/transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/context.h"
#include "libs/base/strings.h"
#include "libs/tunnel/sftp.h"
#include "apps/cli/transfer/progress.h"
#include "apps/cli/transfer/tree.h"

namespace tarvale::transfer {
namespace {

struct Sftp {
  std::unique_ptr<tunnel::Channel> channel;
  std::unique_ptr<tunnel::SftpClient> client;
};

Result<Sftp> StartSftp(tunnel::SshConnection& conn) {
  auto ch = conn.OpenSession({.stderr_mode = tunnel::SessionOptions::Stderr::kDiscard});
  if (!ch) return Fail(Errorf("sftp client: {}", ch.error()));
  if (auto r = (*ch)->Subsystem("sftp"); !r) return Fail(Errorf("sftp client: {}", r.error()));
  auto client = tunnel::SftpClient::Start((*ch)->fd());
  if (!client) return Fail(Errorf("sftp client: {}", client.error()));
  return Sftp{std::move(*ch), std::move(*client)};
}

int SignalNumber(const std::string& name) {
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

// A new file beside target (mode 0600: no one else reads it before it is complete).
Result<std::string> CreateTempBeside(const std::string& target, int* fd) {
  std::string name = FileDir(target) + "/." + PathBase(target) + ".tarvale-XXXXXX";
  *fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (*fd < 0) return Fail(PathError("open", target, errno));
  return name;
}

mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Lets a second Stop cut the channel, until the channel is gone.
class Attachment {
 public:
  Attachment(Stopper* stop, int fd) : stop_(stop) {
    if (stop_) stop_->Attach(fd);
  }
  ~Attachment() {
    if (stop_) stop_->Attach(-1);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  Stopper* stop_;
};

}  // namespace

// ".<name>.tarvale-XXXXXX" in target's directory, as CreateTempBeside names
// local ones.
std::string RemoteTempName(const std::string& target) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string suffix(6, 'X');
  for (auto& c : suffix) c = kChars[rd() % (sizeof kChars - 1)];
  size_t slash = target.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  return target.substr(0, base) + "." + target.substr(base) + ".tarvale-" + suffix;
}

bool Stopped(const Stopper* stop) {
  if (!stop) return false;
  pollfd p{stop->fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

int CancelFd(const Stopper* stop) { return stop ? stop->fd() : -1; }

Stopper::Stopper() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Stopper::~Stopper() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void Stopper::Stop() {
  std::lock_guard lock(mu_);
  if (++stops_ == 1) {
    uint64_t one = 1;
    (void)!::write(event_fd_, &one, sizeof one);
  } else {
    if (channel_fd_ >= 0) ::shutdown(channel_fd_, SHUT_RDWR);
    for (int fd : extra_fds_) ::shutdown(fd, SHUT_RDWR);
  }
}

void Stopper::AttachExtra(int channel_fd) {
  std::lock_guard lock(mu_);
  extra_fds_.push_back(channel_fd);
  if (stops_ > 1) ::shutdown(channel_fd, SHUT_RDWR);
}

void Stopper::DetachExtra(int channel_fd) {
  std::lock_guard lock(mu_);
  std::erase(extra_fds_, channel_fd);
}

void Stopper::Attach(int channel_fd) {
  std::lock_guard lock(mu_);
  channel_fd_ = channel_fd;
  if (channel_fd_ >= 0 && stops_ > 1) ::shutdown(channel_fd_, SHUT_RDWR);
}

namespace {

// One channel's upload is capped by the window the server grants it (about a
// megabyte per round trip); a large file goes over several at once.
constexpr uint64_t kStripeFrom = 16ull << 20;
constexpr int kStripes = 4;
// Below this round trip a window carries more than the processors can, and
// more channels only cost more work on both ends.
constexpr auto kStripeRoundTrip = std::chrono::milliseconds(4);

// Writes the file's [0, size) to handle over `first` and up to kStripes - 1
// further SFTP channels, each its own contiguous share. Returns the bytes written.
Result<uint64_t> writeStriped(tunnel::SshConnection& conn, tunnel::SftpClient& first, const std::string& handle,
                              const std::string& temp, int src_fd, uint64_t size, const CopyOptions& opts) {
  struct Stripe {
    Sftp sftp;
    std::string handle;
  };
  std::vector<Stripe> more;
  for (int i = 1; i < kStripes; ++i) {
    // Fewer stripes rather than none: the first channel carries the rest.
    auto s = StartSftp(conn);
    if (!s) break;
    auto h = s->client->Open(temp, tunnel::kSftpWrite);
    if (!h) break;
    more.push_back({std::move(*s), std::move(*h)});
  }
  for (auto& m : more) {
    if (opts.stop) opts.stop->AttachExtra(m.sftp.channel->fd());
  }
  const size_t n = more.size() + 1;
  constexpr uint64_t kAlign = 1 << 20;
  const uint64_t share = (size / n + kAlign - 1) / kAlign * kAlign;
  std::vector<Result<uint64_t>> results(n, uint64_t{0});
  std::mutex mu;  // guards done and the meter
  uint64_t done = 0;
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t begin = std::min(size, i * share), end = std::min(size, begin + share);
      tunnel::SftpClient* client = i == 0 ? &first : more[i - 1].sftp.client.get();
      const std::string* h = i == 0 ? &handle : &more[i - 1].handle;
      threads.emplace_back([&, i, begin, end, client, h] {
        tunnel::SftpTransferOptions o{.cancel_fd = CancelFd(opts.stop)};
        uint64_t mine = 0;
        if (opts.progress) {
          o.on_progress = [&](uint64_t now) {
            std::lock_guard lock(mu);
            done += now - mine;
            mine = now;
            opts.progress->Update(done);
          };
        }
        results[i] = client->WriteRange(*h, src_fd, begin, end, o);
      });
    }
  }
  uint64_t total = 0;
  Error err;
  for (auto& r : results) {
    if (!r && err.Empty()) err = r.error();
    if (r) total += *r;
  }
  for (auto& m : more) {
    if (auto r = m.sftp.client->Close(m.handle); !r && err.Empty()) err = r.error();
    if (opts.stop) opts.stop->DetachExtra(m.sftp.channel->fd());
  }
  if (!err.Empty()) return Fail(err);
  return total;
}

// Writes src_fd to remote_path on an open SFTP session, the way Push does.
// into_dir: the name the file takes when remote_path is a directory.
// conn and size (src_fd's, when it is a regular file) let a large file go
// over several channels.
Result<std::string> writeWith(tunnel::SftpClient& client, int src_fd, std::string remote_path,
                              const std::string& into_dir, const CopyOptions& opts,
                              tunnel::SshConnection* conn = nullptr, uint64_t size = 0) {
  Stopper* stop = opts.stop;
  if (!into_dir.empty() && HasSuffix(remote_path, "/")) remote_path += into_dir;
  std::string dir = PathDir(remote_path);
  if (dir != "." && dir != "/") {
    if (auto r = client.MkdirAll(dir); !r) return Fail(Errorf("mkdir {}: {}", dir, r.error()));
  }
  if (!into_dir.empty()) {
    if (auto st = client.Stat(remote_path); st && st->IsDir()) {
      remote_path = (HasSuffix(remote_path, "/") ? remote_path : remote_path + "/") + into_dir;
    }
  }
  // Replace the file a symbolic link points to, not the link.
  std::string target = remote_path;
  if (auto link = client.Lstat(remote_path); link && link->IsSymlink()) {
    auto real = client.RealPath(remote_path);
    if (!real) return Fail(Errorf("create remote file: {}", real.error()));
    target = *real;
  }
  std::optional<uint32_t> keep_mode;
  // This round trip also tells whether the path is long enough for one
  // channel's window to be the limit.
  const auto asked = std::chrono::steady_clock::now();
  auto st = client.Stat(target);
  const auto round_trip = std::chrono::steady_clock::now() - asked;
  if (st) {
    if (st->IsDir()) {
      return Fail(Errorf("create remote file: {}", PathError("open", remote_path, EISDIR)));
    }
    if (st->permissions) keep_mode = *st->permissions & 07777;
  } else if (!Is(st.error(), tunnel::ErrSftpNoSuchFile)) {
    return Fail(Errorf("create remote file: {}", st.error()));
  }

  // The old file stays untouched until the new one is complete. The
  // temporary starts with the old file's permissions (less the umask), so
  // that it is no more readable than the file it replaces; a new file's
  // temporary gets the server's default, which the file keeps.
  std::string temp, handle;
  for (int attempt = 1;; ++attempt) {
    temp = RemoteTempName(target);
    auto h = client.Open(temp, tunnel::kSftpWrite | tunnel::kSftpCreate | tunnel::kSftpExclusive,
                         keep_mode);
    if (h) {
      handle = std::move(*h);
      break;
    }
    // Anything but a name already taken fails again.
    if (attempt == 3 || Is(h.error(), tunnel::ErrSftpNoSuchFile) ||
        Is(h.error(), tunnel::ErrSftpPermissionDenied)) {
      return Fail(Errorf("create remote file: {}", h.error()));
    }
  }
  bool open = true;
  auto fail = [&](Error err) {
    if (open) (void)client.Close(handle);
    (void)client.Remove(temp);
    return Fail(std::move(err));
  };
  if (keep_mode) {
    if (auto r = client.SetPermissions(handle, *keep_mode); !r) {
      return fail(Errorf("create remote file: {}", r.error()));
    }
  }
  tunnel::SftpTransferOptions transfer{.cancel_fd = CancelFd(stop)};
  if (opts.progress) transfer.on_progress = [p = opts.progress](uint64_t n) { p->Update(n); };
  const bool stripe = conn && size >= kStripeFrom && round_trip >= kStripeRoundTrip;
  auto written = stripe ? writeStriped(*conn, client, handle, temp, src_fd, size, opts)
                        : client.WriteFrom(handle, src_fd, transfer);
  if (!written) return fail(Errorf("upload: {}", written.error()));
  open = false;
  if (auto r = client.Close(handle); !r) return fail(Errorf("close remote file: {}", r.error()));
  // Stopped after the last byte: the old file still stays.
  if (Stopped(stop)) return fail(ErrCanceled);
  if (auto r = client.Rename(temp, target); !r) {
    return fail(Errorf("close remote file: rename {}: {}", remote_path, r.error()));
  }
  return remote_path;
}

}  // namespace

Result<void> writeRemote(tunnel::SshConnection& conn, int src_fd, const std::string& remote_path,
                         Stopper* stop) {
  if (Stopped(stop)) return Fail(ErrCanceled);
  auto sftp = StartSftp(conn);
  if (!sftp) return Fail(sftp.error());
  Attachment attachment(stop, sftp->channel->fd());
  auto r = writeWith(*sftp->client, src_fd, remote_path, "", {.stop = stop});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::string> Push(tunnel::SshConnection& conn, const std::string& local_path,
                         const std::string& remote_path, const CopyOptions& opts) {
  // Not blocking on a FIFO without a writer: it is refused below anyway.
  int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Errorf("open local file: {}", PathError("open", local_path, errno)));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  Error bad;
  if (::fstat(fd, &st) != 0) {
    bad = PathError("stat", local_path, errno);
  } else if (S_ISDIR(st.st_mode) && !opts.recursive) {
    bad = Errorf("{} — use -r to copy a directory", PathError("open", local_path, EISDIR));
  } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    bad = Errorf("open {}: not a regular file", local_path);
  }
  if (!bad.Empty()) return Fail(Errorf("open local file: {}", bad));
  if (Stopped(opts.stop)) return Fail(ErrCanceled);
  auto sftp = StartSftp(conn);
  if (!sftp) return Fail(sftp.error());
  Attachment attachment(opts.stop, sftp->channel->fd());
  if (S_ISDIR(st.st_mode)) return PushTree(*sftp->client, local_path, remote_path, opts);
  if (opts.progress) opts.progress->Start(PathBase(local_path), static_cast<uint64_t>(st.st_size));
  std::string base = PathBase(local_path);
  auto r = writeWith(*sftp->client, fd, remote_path, base.empty() || base == "/" ? "file" : base, opts, &conn,
                     static_cast<uint64_t>(st.st_size));
  if (opts.progress && r) opts.progress->Finish();
  return r;
}

Result<std::string> Pull(tunnel::SshConnection& conn, const std::string& remote_path,
                         const std::string& local_path, const CopyOptions& opts) {
  Stopper* stop = opts.stop;
  if (Stopped(stop)) return Fail(ErrCanceled);
  auto sftp = StartSftp(conn);
  if (!sftp) return Fail(sftp.error());
  Attachment attachment(stop, sftp->channel->fd());
  auto& client = *sftp->client;
  if (opts.recursive) {
    if (auto st = client.Stat(remote_path); st && st->IsDir()) return PullTree(client, remote_path, local_path, opts);
  }
  // Asked only once something failed: a server may open a directory for reading.
  auto why = [&](Error err) -> Error {
    if (auto st = client.Stat(remote_path); !opts.recursive && st && st->IsDir()) {
      return Errorf("open remote file: {} — use -r to copy a directory", PathError("open", remote_path, EISDIR));
    }
    return err;
  };
  auto handle = client.Open(remote_path, tunnel::kSftpRead);
  if (!handle) return Fail(why(Errorf("open remote file: {}", handle.error())));
  struct RemoteCloser {
    tunnel::SftpClient& c;
    std::string h;
    ~RemoteCloser() { (void)c.Close(h); }
  } remote_closer{client, *handle};

  // A directory receives the file under its remote name.
  std::string dest = local_path;
  struct stat st {};
  if (HasSuffix(dest, "/") || (::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    std::string name = PathBase(remote_path);
    if (name.empty() || name == "/" || name == "." || name == "..") {
      return Fail(Errorf("create local file: {}", PathError("open", local_path, EISDIR)));
    }
    dest = (HasSuffix(dest, "/") ? dest : dest + "/") + name;
  }
  // Replace the file a symbolic link points to, not the link.
  std::string target = dest;
  if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(dest.c_str(), resolved)) target = resolved;
  }
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    return Fail(Errorf("create local file: {}", PathError("open", dest, EISDIR)));
  }
  int fd = -1;
  auto temp = CreateTempBeside(target, &fd);
  if (!temp) return Fail(Errorf("create local file: {}", temp.error()));
  // An existing file keeps its permissions, as it would when overwritten in
  // place; a new one gets 0666 less the umask.
  mode_t mode = exists ? st.st_mode & 07777 : 0666 & ~CurrentUmask();
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp->c_str());
    return Fail(std::move(err));
  };
  tunnel::SftpTransferOptions transfer{.cancel_fd = CancelFd(stop)};
  if (opts.progress) {
    auto size = client.Stat(remote_path);
    opts.progress->Start(PathBase(remote_path), size && size->size ? *size->size : 0);
    transfer.on_progress = [p = opts.progress](uint64_t n) { p->Update(n); };
  }
  auto n = client.ReadTo(*handle, fd, transfer);
  if (!n) return fail(why(Errorf("download: {}", n.error())));
  if (::ftruncate(fd, static_cast<off_t>(*n)) != 0 || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    return fail(Errorf("download: {}", PathError("write", dest, errno)));
  }
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(Errorf("close local file: {}", PathError("close", dest, errno)));
  // Stopped after the last byte: the old file still stays.
  if (Stopped(stop)) return fail(ErrCanceled);
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    return fail(Errorf("close local file: {}", PathError("rename", dest, errno)));
  }
  if (opts.progress) opts.progress->Finish();
  return dest;
}

Result<void> PullToFd(tunnel::SshConnection& conn, const std::string& remote_path, int fd, Stopper* stop) {
  if (Stopped(stop)) return Fail(ErrCanceled);
  auto sftp = StartSftp(conn);
  if (!sftp) return Fail(sftp.error());
  Attachment attachment(stop, sftp->channel->fd());
  auto& client = *sftp->client;
  auto handle = client.Open(remote_path, tunnel::kSftpRead);
  if (!handle) return Fail(Errorf("open remote file: {}", handle.error()));
  auto n = client.ReadTo(*handle, fd, {.cancel_fd = CancelFd(stop), .in_order = true});
  (void)client.Close(*handle);
  if (n) return {};
  if (auto st = client.Stat(remote_path); st && st->IsDir()) {
    return Fail(Errorf("open remote file: {} — use -r to copy a directory", PathError("open", remote_path, EISDIR)));
  }
  return Fail(Errorf("download: {}", n.error()));
}

Result<int> Exec(tunnel::SshConnection& conn, const std::string& command_line, int out_fd,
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

  struct Stream {
    int from, to;
    bool open = true;
    bool sink_ok = true;
  } streams[2] = {{channel.fd(), out_fd}, {channel.stderr_fd(), err_fd}};
  if (streams[1].from < 0) streams[1].open = false;
  // Standard input goes out as the channel takes it: a command that does
  // not read must not stop its own output from reaching us.
  bool input_open = opts.in_fd >= 0;
  std::string pending;
  size_t sent = 0;
  std::vector<char> buf(64 * 1024);
  while (streams[0].open || streams[1].open) {
    pollfd fds[4];
    for (int i = 0; i < 2; ++i) fds[i] = {streams[i].open ? streams[i].from : -1, POLLIN, 0};
    const bool want_input = input_open && sent == pending.size();
    fds[2] = {want_input ? opts.in_fd : (input_open ? channel.fd() : -1), static_cast<short>(want_input ? POLLIN : POLLOUT), 0};
    fds[3] = {opts.cancel_fd, POLLIN, 0};
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[3].revents) return Fail(ErrCanceled);
    if (input_open && fds[2].revents) {
      if (want_input) {
        ssize_t n = ::read(opts.in_fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          input_open = false;
          channel.CloseStdin();
        } else {
          pending.assign(buf.data(), static_cast<size_t>(n));
          sent = 0;
        }
      }
      if (input_open && sent < pending.size()) {
        ssize_t n = ::send(channel.fd(), pending.data() + sent, pending.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          input_open = false;  // the remote side no longer takes input
        }
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].open || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(streams[i].from, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        streams[i].open = false;
        continue;
      }
      // An output that fails (a full disk, say) only stops that stream; the
      // command runs on. A closed pipe ends the process with SIGPIPE first,
      // as for any program writing to one.
      if (streams[i].sink_ok) {
        streams[i].sink_ok = WriteAll(streams[i].to, buf.data(), static_cast<size_t>(n));
      }
    }
  }
  auto exit = channel.Wait();
  if (exit.status) return *exit.status;
  if (!exit.signal.empty()) return 128 + SignalNumber(exit.signal);
  if (!exit.error.Empty()) return Fail(Errorf("run: {}", exit.error));
  return Fail(Error("run: remote command exited without exit status or exit signal"));
}

}  // namespace tarvale::transfer
