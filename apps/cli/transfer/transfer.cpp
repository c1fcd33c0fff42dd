#include "apps/cli/transfer/transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"
#include "libs/tunnel/sftp.h"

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

}  // namespace

Result<void> writeRemote(tunnel::SshConnection& conn, int src_fd, const std::string& remote_path) {
  auto sftp = StartSftp(conn);
  if (!sftp) return Fail(sftp.error());
  auto& client = *sftp->client;
  std::string dir = PathDir(remote_path);
  if (dir != "." && dir != "/") {
    if (auto r = client.MkdirAll(dir); !r) return Fail(Errorf("mkdir {}: {}", dir, r.error()));
  }
  auto handle = client.Open(remote_path, tunnel::kSftpWrite | tunnel::kSftpCreate |
                                             tunnel::kSftpTruncate);
  if (!handle) return Fail(Errorf("create remote file: {}", handle.error()));
  auto written = client.WriteFrom(*handle, src_fd);
  if (!written) {
    (void)client.Close(*handle);
    return Fail(Errorf("upload: {}", written.error()));
  }
  if (auto r = client.Close(*handle); !r) return Fail(Errorf("close remote file: {}", r.error()));
  return {};
}

Result<void> Push(tunnel::SshConnection& conn, const std::string& local_path,
                  const std::string& remote_path) {
  int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open local file: {}", PathError("open", local_path, errno)));
  auto r = writeRemote(conn, fd, remote_path);
  ::close(fd);
  return r;
}

Result<void> Pull(tunnel::SshConnection& conn, const std::string& remote_path,
                  const std::string& local_path) {
  auto sftp = StartSftp(conn);
  if (!sftp) return Fail(sftp.error());
  auto& client = *sftp->client;
  auto handle = client.Open(remote_path, tunnel::kSftpRead);
  if (!handle) return Fail(Errorf("open remote file: {}", handle.error()));
  struct RemoteCloser {
    tunnel::SftpClient& c;
    std::string h;
    ~RemoteCloser() { (void)c.Close(h); }
  } remote_closer{client, *handle};

  // Replace the file a symbolic link points to, not the link.
  std::string target = local_path;
  struct stat st {};
  if (::lstat(local_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(local_path.c_str(), resolved)) target = resolved;
  }
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    return Fail(Errorf("create local file: {}", PathError("open", local_path, EISDIR)));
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
  auto n = client.ReadTo(*handle, fd);
  if (!n) return fail(Errorf("download: {}", n.error()));
  if (::ftruncate(fd, static_cast<off_t>(*n)) != 0 || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    return fail(Errorf("download: {}", PathError("write", local_path, errno)));
  }
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(Errorf("close local file: {}", PathError("close", local_path, errno)));
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    return fail(Errorf("close local file: {}", PathError("rename", local_path, errno)));
  }
  return {};
}

Result<int> Exec(tunnel::SshConnection& conn, const std::string& command_line, int out_fd,
                 int err_fd) {
  auto ch = conn.OpenSession();
  if (!ch) return Fail(Errorf("open ssh session: {}", ch.error()));
  auto& channel = **ch;
  if (auto r = channel.Exec(command_line); !r) return Fail(Errorf("run: {}", r.error()));
  channel.CloseStdin();

  struct Stream {
    int from, to;
    bool open = true;
    bool sink_ok = true;
  } streams[2] = {{channel.fd(), out_fd}, {channel.stderr_fd(), err_fd}};
  std::vector<char> buf(64 * 1024);
  while (streams[0].open || streams[1].open) {
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = {streams[i].open ? streams[i].from : -1, POLLIN, 0};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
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
