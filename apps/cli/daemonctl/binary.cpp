#include "apps/cli/daemonctl/binary.h"

#include <sys/stat.h>
#include <unistd.h>

#include "apps/cli/daemonembed/daemonembed.h"
#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/base/strings.h"
#include "libs/buildinfo/buildinfo.h"
#include "libs/config/layout.h"

namespace tarvale::daemonctl {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> DaemonBinaryVersion(const std::string& exe) {
  auto r = RunProcess({.argv = {exe, "--version"}, .timeout = std::chrono::seconds(10)});
  if (!r || r->exit_code != 0) return std::nullopt;
  std::string v(TrimSpace(r->out));
  if (v.empty()) return std::nullopt;
  return v;
}

Result<std::string> findDaemonBinary() {
  if (auto self = ExecutablePath()) {
    std::string beside = FileDir(*self) + "/" + config::kDaemonName;
    if (isExecutableFile(beside)) return beside;
  }
  if (auto on_path = LookPath(config::kDaemonName); !on_path.empty()) return on_path;
  std::string fallback = config::UserLayoutOrEmpty().DaemonExecutable;
  if (isExecutableFile(fallback)) return fallback;
  return daemonembed::Extract();
}

Result<std::string> FindCurrentDaemonBinary(const ui::IO& io) {
  auto exe = findDaemonBinary();
  if (!exe || !daemonembed::Embedded()) return exe;
  auto version = DaemonBinaryVersion(*exe);
  if (version && *version == buildinfo::kVersion) return exe;
  // An executable left from another client version would start a daemon
  // that disagrees with this client: carry out the current one.
  auto fresh = daemonembed::Extract();
  if (fresh) return fresh;
  io.Warn(fmt::format("Using the daemon at {} ({}): extracting this client's daemon failed: {}", *exe,
                      version.value_or("unknown"), fresh.error().Message()));
  return exe;
}

Error DaemonNotFound(const Error& cause) {
  return Errorf(
      "daemon binary not found ({}) — reinstall the tarvale CLI to restore it; for a local dev build, run "
      "`make install-daemon`",
      cause);
}

}  // namespace tarvale::daemonctl
