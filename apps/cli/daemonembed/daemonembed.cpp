#include "apps/cli/daemonembed/daemonembed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/buildinfo/buildinfo.h"
#include "libs/config/config.h"

namespace tarvale::daemonembed {

namespace {
constexpr const char* kName = "tarvale-daemon";
constexpr const char* kSelf = "/proc/self/exe";
}  // namespace

bool Embedded() {
#ifdef TARVALE_EMBED_DAEMON
  return true;
#else
  return false;
#endif
}

Result<void> writeAtomic(const std::string& path, const std::string& blob_path) {
  int fd = ::open(blob_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", blob_path, errno));
  auto r = CopyFileAtomic(fd, path, 0755);
  ::close(fd);
  return r;
}

Result<std::string> extractTo(const std::string& exe_path, const Result<std::string>& fallback_dir,
                              const std::string& blob_path) {
  std::string beside = FileDir(exe_path) + "/" + kName;
  // A read-only installation directory is the usual reason to fall back: not reported.
  if (writeAtomic(beside, blob_path)) return beside;
  if (!fallback_dir) return Fail(Errorf("locate home directory: {}", fallback_dir.error()));
  // Only the directory itself: a home that does not exist is not made up.
  if (::mkdir(fallback_dir->c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("create fallback directory: {}", PathError("mkdir", *fallback_dir, errno)));
  }
  std::string fallback = *fallback_dir + "/" + kName;
  if (auto r = writeAtomic(fallback, blob_path); !r) {
    return Fail(Errorf("extract embedded daemon binary: {}", r.error()));
  }
  return fallback;
}

Result<std::string> Extract() {
  if (!Embedded()) return Fail(Error(std::string("no daemon binary compiled into this build (") + buildinfo::kOS + "/" + buildinfo::kArch + ")"));
  auto self = ExecutablePath();
  if (!self) return Fail(Errorf("locate running executable: {}", self.error()));
  std::string exe = *self;
  // An upgrade renamed a new client over this one: the path names the new
  // file, but the bytes to carry out are this process's own.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  return extractTo(exe, config::StateDir(), kSelf);
}

}  // namespace tarvale::daemonembed
