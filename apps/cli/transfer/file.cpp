#include "apps/cli/transfer/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "apps/cli/transfer/progress.h"
#include "apps/cli/transfer/sftp_channel.h"
#include "apps/cli/transfer/temp_name.h"
#include "libs/base/atomic_file.h"
#include "libs/base/context.h"
#include "libs/base/strings.h"

namespace tarvale::transfer {
namespace {

// One channel's upload is capped by the window the server grants it (about a
// megabyte per round trip); a large file goes over several at once.
constexpr uint64_t kStripeFrom = 16ull << 20;
constexpr int kStripes = 4;
// Below this round trip a window carries more than the processors can, and
// more channels only cost more work on both ends.
constexpr auto kStripeRoundTrip = std::chrono::milliseconds(4);

mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Further SFTP channels onto the temporary file, as many as open (up to
// kStripes - 1), each attached to the stopper.
struct Stripe {
  SftpChannel sftp;
  std::string handle;
};

std::vector<Stripe> openStripes(tunnel::SessionOpener& conn, const std::string& temp, Stopper* stop) {
  std::vector<Stripe> more;
  for (int i = 1; i < kStripes; ++i) {
    // Fewer stripes rather than none: the first channel carries the rest.
    auto s = OpenSftp(conn);
    if (!s) break;
    auto h = s->client->Open(temp, tunnel::kSftpWrite);
    if (!h) break;
    more.push_back({std::move(*s), std::move(*h)});
  }
  for (auto& m : more) {
    if (stop) stop->AttachExtra(m.sftp.channel->fd());
  }
  return more;
}

// Writes the file's [0, size) to handle over `first` and up to kStripes - 1
// further SFTP channels, each its own contiguous share. Returns the bytes written.
Result<uint64_t> writeStriped(tunnel::SessionOpener& conn, tunnel::SftpClient& first, const std::string& handle,
                              const std::string& temp, int src_fd, uint64_t size, const CopyOptions& opts) {
  std::vector<Stripe> more = openStripes(conn, temp, opts.stop);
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

// Where an upload lands: the path as reported, the file it replaces (a
// link's target), and that file's permissions when it exists.
struct UploadTarget {
  std::string remote_path;
  std::string target;
  std::optional<uint32_t> keep_mode;
  std::chrono::steady_clock::duration round_trip{};  // of the last look at target
};

Result<UploadTarget> resolveUploadTarget(tunnel::SftpClient& client, std::string remote_path,
                                         const std::string& into_dir) {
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
  UploadTarget t{remote_path, remote_path, std::nullopt};
  // Replace the file a symbolic link points to, not the link.
  if (auto link = client.Lstat(remote_path); link && link->IsSymlink()) {
    auto real = client.RealPath(remote_path);
    if (!real) return Fail(Errorf("create remote file: {}", real.error()));
    t.target = *real;
  }
  // This round trip also tells whether the path is long enough for one
  // channel's window to be the limit.
  const auto asked = std::chrono::steady_clock::now();
  auto st = client.Stat(t.target);
  t.round_trip = std::chrono::steady_clock::now() - asked;
  if (st) {
    if (st->IsDir()) {
      return Fail(Errorf("create remote file: {}", PathError("open", remote_path, EISDIR)));
    }
    if (st->permissions) t.keep_mode = *st->permissions & 07777;
  } else if (!Is(st.error(), tunnel::ErrSftpNoSuchFile)) {
    return Fail(Errorf("create remote file: {}", st.error()));
  }
  return t;
}

// The old file stays untouched until the new one is complete. The temporary
// starts with the old file's permissions (less the umask), so that it is no
// more readable than the file it replaces; a new file's temporary gets the
// server's default, which the file keeps. Returns the temporary's name and handle.
Result<std::pair<std::string, std::string>> openRemoteTemp(tunnel::SftpClient& client, const UploadTarget& t) {
  for (int attempt = 1;; ++attempt) {
    std::string temp = RemoteTempName(t.target);
    auto h = client.Open(temp, tunnel::kSftpWrite | tunnel::kSftpCreate | tunnel::kSftpExclusive, t.keep_mode);
    if (h) return std::pair{std::move(temp), std::move(*h)};
    // Anything but a name already taken fails again.
    if (attempt == 3 || Is(h.error(), tunnel::ErrSftpNoSuchFile) ||
        Is(h.error(), tunnel::ErrSftpPermissionDenied)) {
      return Fail(Errorf("create remote file: {}", h.error()));
    }
  }
}

// Where a download lands: the path as reported, the file it replaces (a
// link's target), and the mode the new file gets.
struct DownloadTarget {
  std::string dest;
  std::string target;
  mode_t mode = 0;
};

Result<DownloadTarget> resolveDownloadTarget(const std::string& remote_path, const std::string& local_path) {
  // A directory receives the file under its remote name.
  DownloadTarget t{local_path, local_path};
  struct stat st {};
  if (HasSuffix(t.dest, "/") || (::stat(t.dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    std::string name = PathBase(remote_path);
    if (name.empty() || name == "/" || name == "." || name == "..") {
      return Fail(Errorf("create local file: {}", PathError("open", local_path, EISDIR)));
    }
    t.dest = (HasSuffix(t.dest, "/") ? t.dest : t.dest + "/") + name;
  }
  // Replace the file a symbolic link points to, not the link.
  t.target = t.dest;
  if (::lstat(t.dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(t.dest.c_str(), resolved)) t.target = resolved;
  }
  bool exists = ::stat(t.target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    return Fail(Errorf("create local file: {}", PathError("open", t.dest, EISDIR)));
  }
  // An existing file keeps its permissions, as it would when overwritten in
  // place; a new one gets 0666 less the umask.
  t.mode = exists ? st.st_mode & 07777 : 0666 & ~currentUmask();
  return t;
}

}  // namespace

Error RemoteReadError(tunnel::SftpClient& client, const std::string& remote_path, bool recursive, Error err) {
  if (auto st = client.Stat(remote_path); !recursive && st && st->IsDir()) {
    return Errorf("open remote file: {} — use -r to copy a directory", PathError("open", remote_path, EISDIR));
  }
  return err;
}

Result<std::string> UploadFile(tunnel::SftpClient& client, int src_fd, std::string remote_path,
                               const std::string& into_dir, const CopyOptions& opts, tunnel::SessionOpener* conn,
                               uint64_t size) {
  auto t = resolveUploadTarget(client, std::move(remote_path), into_dir);
  if (!t) return Fail(t.error());
  auto opened = openRemoteTemp(client, *t);
  if (!opened) return Fail(opened.error());
  // Named, not bound: a lambda below captures them.
  const std::string& temp = opened->first;
  const std::string& handle = opened->second;
  bool open = true;
  auto fail = [&](Error err) {
    if (open) (void)client.Close(handle);
    (void)client.Remove(temp);
    return Fail(std::move(err));
  };
  if (t->keep_mode) {
    if (auto r = client.SetPermissions(handle, *t->keep_mode); !r) {
      return fail(Errorf("create remote file: {}", r.error()));
    }
  }
  tunnel::SftpTransferOptions transfer{.cancel_fd = CancelFd(opts.stop)};
  if (opts.progress) transfer.on_progress = [p = opts.progress](uint64_t n) { p->Update(n); };
  const bool stripe = conn && size >= kStripeFrom && t->round_trip >= kStripeRoundTrip;
  auto written = stripe ? writeStriped(*conn, client, handle, temp, src_fd, size, opts)
                        : client.WriteFrom(handle, src_fd, transfer);
  if (!written) return fail(Errorf("upload: {}", written.error()));
  open = false;
  if (auto r = client.Close(handle); !r) return fail(Errorf("close remote file: {}", r.error()));
  // Stopped after the last byte: the old file still stays.
  if (Stopped(opts.stop)) return fail(ErrCanceled);
  if (auto r = client.Rename(temp, t->target); !r) {
    return fail(Errorf("close remote file: rename {}: {}", t->remote_path, r.error()));
  }
  return t->remote_path;
}

Result<std::string> DownloadFile(tunnel::SftpClient& client, const std::string& remote_path,
                                 const std::string& local_path, const CopyOptions& opts) {
  auto handle = client.Open(remote_path, tunnel::kSftpRead);
  if (!handle) {
    return Fail(RemoteReadError(client, remote_path, opts.recursive, Errorf("open remote file: {}", handle.error())));
  }
  struct RemoteCloser {
    tunnel::SftpClient& c;
    std::string h;
    ~RemoteCloser() { (void)c.Close(h); }
  } remote_closer{client, *handle};
  auto t = resolveDownloadTarget(remote_path, local_path);
  if (!t) return Fail(t.error());
  int fd = -1;
  auto temp = CreateTempBeside(t->target, &fd);
  if (!temp) return Fail(Errorf("create local file: {}", temp.error()));
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp->c_str());
    return Fail(std::move(err));
  };
  tunnel::SftpTransferOptions transfer{.cancel_fd = CancelFd(opts.stop)};
  if (opts.progress) {
    auto size = client.Stat(remote_path);
    opts.progress->Start(PathBase(remote_path), size && size->size ? *size->size : 0);
    transfer.on_progress = [p = opts.progress](uint64_t n) { p->Update(n); };
  }
  auto n = client.ReadTo(*handle, fd, transfer);
  if (!n) return fail(RemoteReadError(client, remote_path, opts.recursive, Errorf("download: {}", n.error())));
  if (::ftruncate(fd, static_cast<off_t>(*n)) != 0 || ::fchmod(fd, t->mode) != 0 || ::fsync(fd) != 0) {
    return fail(Errorf("download: {}", PathError("write", t->dest, errno)));
  }
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(Errorf("close local file: {}", PathError("close", t->dest, errno)));
  // Stopped after the last byte: the old file still stays.
  if (Stopped(opts.stop)) return fail(ErrCanceled);
  if (::rename(temp->c_str(), t->target.c_str()) != 0) {
    return fail(Errorf("close local file: {}", PathError("rename", t->dest, errno)));
  }
  if (opts.progress) opts.progress->Finish();
  return t->dest;
}

}  // namespace tarvale::transfer
