#include "libs/base/atomic_file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace tarvale {

const Error ErrNotExist = Error::Sentinel("file does not exist");

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  Error e(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
  if (err == ENOENT) e.SetCause(ErrNotExist);
  return e;
}

std::string FileDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace {

// The file a chain of symbolic links ends at (the path itself when it is no
// link); a dangling link gives the file it would create.
std::string FollowLinks(const std::string& start) {
  std::string path = start;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return path;
    std::string target(buf, static_cast<size_t>(n));
    path = target.front() == '/' ? target : FileDir(path) + "/" + target;
  }
  return path;
}

}  // namespace

namespace {

// The temporary file, its mode, fsync and the rename; fill writes the bytes
// and returns false with errno set on failure.
template <typename Fill>
Result<void> writeAtomicWith(const std::string& link_or_path, mode_t mode, Fill fill) {
  // Renaming over a symbolic link would replace the link with a plain file:
  // the file it points to is replaced instead, and the link stays.
  std::string path = FollowLinks(link_or_path);
  // A link may lead anywhere: a device or a pipe is no file of ours to
  // replace (as root, a link to /dev/zero would replace the device node).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Fail(Error(fmt::format("replace {}: not a regular file", path)));
  }
  std::string dir = FileDir(path);
  std::string tmp = dir + "/." + path.substr(path.rfind('/') + 1) + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(PathError("create temp file in", dir, errno));
  FdCloser closer{fd};
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return Fail(PathError(op, tmp, err));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (!fill(fd)) return fail("write", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  closer.fd = -1;
  if (::close(fd) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeAtomicWith(path, mode, [&](int fd) { return WriteAll(fd, data.data(), data.size()); });
}

Result<void> CopyFileAtomic(int src_fd, const std::string& path, mode_t mode) {
  return writeAtomicWith(path, mode, [&](int fd) {
    char buf[1 << 16];
    off_t at = 0;
    while (true) {
      ssize_t n = ::pread(src_fd, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!WriteAll(fd, buf, static_cast<size_t>(n))) return false;
      at += n;
    }
  });
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FdCloser closer{fd};
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      return Fail(Errorf("read {}: file too large (more than {} bytes)", path, max_bytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = FileDir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", dir, errno));
  }
  return {};
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = EIO;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace tarvale
