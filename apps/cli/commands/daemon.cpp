// `tarvale daemon` and its small commands: start, stop, restart, uninstall
// and logs.
#include "apps/cli/commands/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "apps/cli/commands/common.h"
#include "apps/cli/daemonctl/process.h"
#include "apps/cli/daemonctl/service.h"
#include "libs/base/atomic_file.h"

namespace tarvale::commands {
namespace {

Result<void> runLogs(const Context& ctx, bool follow) {
  const std::string path = config::UserLayoutOrEmpty().DaemonLogFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      ctx.io.Info("(no log file yet)");
      return {};
    }
    return Fail(PathError("open", path, errno));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n > 0) {
      ctx.io.Out().write(buf, n);
      continue;
    }
    ctx.io.Out().flush();
    if (!follow) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ::close(fd);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewDaemonCmd(Context& ctx, const std::string& version) {
  auto group = newCommand("daemon", "Manage the tarvale background daemon");

  auto start = newCommand("start", "Start the daemon in the background", "  tarvale daemon start");
  start->run = [&ctx](cli::Command&, const std::vector<std::string>&) {
    return daemonctl::startDaemon(ctx.io, *ctx.DaemonClient());
  };
  group->AddCommand(std::move(start));

  auto stop = newCommand("stop", "Stop the running daemon", "  tarvale daemon stop");
  stop->run = [&ctx](cli::Command&, const std::vector<std::string>&) {
    return daemonctl::stopAndWaitForDaemon(ctx.io, true);
  };
  group->AddCommand(std::move(stop));

  auto restart = newCommand("restart",
                            "Stop the daemon, wait for it to fully release its resources, and start it again",
                            "  tarvale daemon restart");
  restart->run = [&ctx](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    if (auto r = daemonctl::stopAndWaitForDaemon(ctx.io, false); !r) return r;
    return daemonctl::startDaemon(ctx.io, *ctx.DaemonClient());
  };
  group->AddCommand(std::move(restart));

  group->AddCommand(newDaemonStatusCmd(ctx));
  group->AddCommand(newDaemonInstallCmd(ctx, version));

  auto uninstall = newCommand("uninstall", "Remove the daemon login item", "  tarvale daemon uninstall");
  uninstall->run = [&ctx](cli::Command&, const std::vector<std::string>&) {
    return daemonctl::uninstallSystemdUnit(ctx.io);
  };
  group->AddCommand(std::move(uninstall));

  auto logs = newCommand("logs", "Show daemon logs", "  tarvale daemon logs\n  tarvale daemon logs -f");
  auto follow = std::make_shared<bool>(false);
  logs->Flags().Bool(follow.get(), "follow", "f", false, "Follow log output");
  logs->run = [&ctx, follow](cli::Command&, const std::vector<std::string>&) { return runLogs(ctx, *follow); };
  group->AddCommand(std::move(logs));
  return group;
}

}  // namespace tarvale::commands
