// `tarvale daemon install`: the daemon as a login item, and with it, unless
// the user chose otherwise, the SSH-config writer.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/daemon.h"
#include "apps/cli/daemonctl/binary.h"
#include "apps/cli/daemonctl/process.h"
#include "apps/cli/daemonctl/service.h"
#include "libs/base/strings.h"

namespace tarvale::commands {
namespace {

struct InstallOptions {
  bool auto_start = true;
  bool force = false;
  bool no_ssh_config = false;
};

// Without a systemd user manager no login item can start the daemon. After
// the error, the way that works for this login is named, and offered to
// whoever sits at a terminal.
Result<void> offerStartWithoutManager(const Context& ctx, const Error& err) {
  ctx.io.Err() << "Error: " << SanitizeControls(err.Message(), Controls::kText) << "\n";
  ctx.io.InfoErr("No systemd user manager runs here — `tarvale daemon start` runs the daemon for this login.");
  if (!ctx.io.stdin_tty || !ctx.io.stderr_tty) return Fail(Error::ExitStatus(1));
  auto answer = ctx.io.Prompt("Start it now? [Y/n]", false);
  if (!answer || !(answer->empty() || *answer == "y" || *answer == "Y" || *answer == "yes")) {
    return Fail(Error::ExitStatus(1));
  }
  return daemonctl::startDaemon(ctx.io, *ctx.DaemonClient());
}

// The user never chose: the writer comes on with the service. auto_start:
// whether the daemon runs now, to finish the setup at once.
void enableSSHConfigWriter(Context& ctx, bool auto_start) {
  auto saved = config::Update([](config::Config& c) {
    if (!c.SSHConfig) c.SSHConfig = config::SSHConfigSettings{.Enabled = true};
  });
  if (!saved) {
    ctx.io.Warn("Could not enable ssh-config writer: " + saved.error().Message());
    return;
  }
  ctx.cfg.SSHConfig = saved->SSHConfig;
  auto client = ctx.DaemonClient();
  if (auto_start && client->GetStatus()) {
    if (auto r = client->Reload(); !r) {
      ctx.io.Warn("Could not reload daemon config: " + r.error().Message());
    } else if (auto i = client->SSHConfigInstall(); !i) {
      ctx.io.Warn("Could not finish SSH-config setup: " + i.error().Message());
    } else {
      ctx.io.Success("SSH config installed — Tarvale spaces will appear in VS Code Remote-SSH.");
      return;
    }
    ctx.io.Info("Run `tarvale ssh-config install` to retry, or `tarvale ssh-config uninstall` to disable.");
    return;
  }
  ctx.io.Info("SSH-config writer enabled — spaces will appear in VS Code Remote-SSH.");
  ctx.io.Info(
      "Run `tarvale ssh-config install` once the daemon is up to finalize setup, or `tarvale ssh-config "
      "uninstall` to disable.");
}

Result<void> runInstall(Context& ctx, const std::string& version, const InstallOptions& o) {
  auto exe = daemonctl::FindCurrentDaemonBinary(ctx.io);
  if (!exe) return Fail(daemonctl::DaemonNotFound(exe.error()));
  if (!o.force && daemonctl::isDaemonInstalled() && ctx.DaemonClient()->GetStatus()) {
    auto v = daemonctl::DaemonBinaryVersion(*exe);
    if (v && (version.empty() || version == "dev" || version == *v)) {
      ctx.io.Info("Daemon is already installed and running (" + *v + ").");
      return {};
    }
  }
  if (o.force) {
    if (auto r = daemonctl::stopAndWaitForDaemon(ctx.io, false); !r) return r;
  }
  bool auto_start = o.auto_start;
  const std::string log = config::UserLayoutOrEmpty().DaemonLogFile;
  if (auto r = daemonctl::installSystemdUnit(ctx.io, *exe, log, o.auto_start); !r) {
    if (daemonctl::SystemdUserManagerRuns()) return r;
    if (auto started = offerStartWithoutManager(ctx, r.error()); !started) return started;
    auto_start = true;  // started for this login: the writer can be set up with it
  }
  if (o.no_ssh_config || ctx.cfg.SSHConfig) return {};
  enableSSHConfigWriter(ctx, auto_start);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> newDaemonInstallCmd(Context& ctx, const std::string& version) {
  auto install = newCommand("install", "Install the daemon as a login item (auto-start on login)",
                            "  tarvale daemon install\n"
                            "  tarvale daemon install --force   # stop any running daemon first, then reinstall + "
                            "restart\n"
                            "  tarvale daemon install --no-ssh-config  # skip the SSH-config / VS Code Remote-SSH "
                            "integration");
  auto o = std::make_shared<InstallOptions>();
  install->Flags().Bool(&o->auto_start, "auto-start", "", true, "Start the daemon immediately after installing");
  install->Flags().Bool(&o->force, "force", "", false,
                        "Stop any running daemon before installing (use after upgrading the binary)");
  install->Flags().Bool(&o->no_ssh_config, "no-ssh-config", "", false,
                        "Skip the SSH-config writer (VS Code Remote-SSH integration)");
  install->run = [&ctx, version, o](cli::Command&, const std::vector<std::string>&) {
    return runInstall(ctx, version, *o);
  };
  return install;
}

}  // namespace tarvale::commands
