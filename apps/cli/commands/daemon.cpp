// `tarvale daemon`: start, stop, restart, status and logs of the background
// daemon. The client never keeps it as a child: it runs in its own session.
#include "apps/cli/commands/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/json_output.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"
#include "libs/net/unix_socket.h"

namespace tarvale::commands {
namespace {

constexpr auto kReadyLimit = std::chrono::seconds(5);
constexpr auto kStopLimit = std::chrono::seconds(5);

std::string home() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The process ID in a PID file; 0 on any failure.
int readPID(const std::string& path) {
  auto text = ReadFile(path, 64);
  if (!text) return 0;
  std::string t(TrimSpace(*text));
  char* end = nullptr;
  long v = std::strtol(t.c_str(), &end, 10);
  return end && *end == '\0' && !t.empty() && v > 0 && v < (1L << 30) ? static_cast<int>(v) : 0;
}

// Whether pid runs the daemon executable: a stale PID file can name any
// process after a reboot, and that one must never be signalled.
bool isDaemonProcess(int pid) {
  char target[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string exe(target, static_cast<size_t>(n));
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  return PathBase(exe) == kDaemonName;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A process that has exited but was not reaped yet (pgrep still lists it).
bool isZombie(int pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return true;  // gone already
  auto paren = stat->rfind(')');
  return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] == 'Z';
}

// A daemon started for another HOME serves another configuration and socket:
// it is not this client's orphan. One whose environment cannot be read counts.
bool servesThisHome(int pid) {
  auto env = ReadFile("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
  if (!env) return true;
  for (const auto& entry : Split(*env, std::string_view("\0", 1))) {
    if (entry.starts_with("HOME=")) return entry.substr(5) == home();
  }
  return home().empty();
}

Error daemonNotFound(const Error& cause) {
  return Errorf(
      "daemon binary not found ({}) — reinstall the tarvale CLI to restore it; for a local dev build, run "
      "`make install-daemon`",
      cause);
}

std::string joinIDs(const std::vector<int>& ids) {
  std::vector<std::string> parts;
  for (int id : ids) parts.push_back(std::to_string(id));
  return Join(parts, ", ");
}

}  // namespace

std::string tarvaleDir() { return config::stateDir().value_or(""); }
std::string daemonSocketPath() { return tarvaleDir() + "/daemon.sock"; }
std::string daemonPIDPath() { return tarvaleDir() + "/daemon.pid"; }
std::string daemonLogPath() { return tarvaleDir() + "/daemon.log"; }

namespace {

std::vector<int> orphanCandidates() {
  auto r = RunProcess({.argv = {"pgrep", "-u", std::to_string(::getuid()), "-x", kDaemonName},
                       .timeout = std::chrono::seconds(5)});
  std::vector<int> out;
  if (!r || r->exit_code != 0) return out;
  int known = readPID(daemonPIDPath());
  for (const auto& line : Split(r->out, "\n")) {
    int pid = std::atoi(std::string(TrimSpace(line)).c_str());
    if (pid <= 0 || pid == known || pid == ::getpid() || isZombie(pid) || !servesThisHome(pid)) continue;
    out.push_back(pid);
  }
  return out;
}

}  // namespace

std::vector<int> findOrphanDaemons() {
  auto found = orphanCandidates();
  if (found.empty()) return found;
  // A process only passing through (a daemon on its way out, a version
  // probe) is no orphan: one must still be there a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto again = orphanCandidates();
  std::erase_if(found, [&](int pid) { return std::find(again.begin(), again.end(), pid) == again.end(); });
  return found;
}

void sweepOrphanDaemons(const Context& ctx) {
  auto orphans = findOrphanDaemons();
  if (orphans.empty()) return;
  ctx.io.Warn("Found orphan tarvale-daemon process(es): " + joinIDs(orphans) + " — killing.");
  for (int pid : orphans) ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int pid : findOrphanDaemons()) ::kill(pid, SIGKILL);
}

Result<void> waitForDaemonReady(const Context& ctx) {
  auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (net::UnixSocketAnswers(daemonSocketPath())) {
      auto pid = ReadFile(daemonPIDPath(), 64);
      ctx.io.Success("Daemon started  (pid " + (pid ? std::string(TrimSpace(*pid)) : std::string()) + ")");
      ctx.io.Out() << ctx.io.Paint(ui::DimStyle, "  View status: ")
                   << ctx.io.Paint(ui::LinkStyle, "tarvale daemon status") << "\n";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ctx.io.Warn("Daemon did not become ready within 5s — check logs: tarvale daemon logs");
  return {};
}

Result<void> startDaemon(const Context& ctx) {
  if (ctx.DaemonClient()->GetStatus()) {
    ctx.io.Info("Daemon is already running.");
    return {};
  }
  if (auto orphans = findOrphanDaemons(); !orphans.empty()) {
    std::string ids = joinIDs(orphans);
    ctx.io.Warn("Another tarvale-daemon is already running (pid " + ids + ") but is not tracked by this CLI.");
    ctx.io.Out() << "  " << ctx.io.Paint(ui::LinkStyle, "kill " + ids)
                 << "    stop the orphan, then re-run `tarvale daemon start`\n"
                 << "  " << ctx.io.Paint(ui::LinkStyle, "tarvale daemon stop")
                 << "                  also clears any orphans (preferred)\n";
    return Fail("refusing to start: orphan daemon process(es) detected");
  }
  auto exe = findCurrentDaemonBinary(ctx);
  if (!exe) return Fail(daemonNotFound(exe.error()));
  if (auto r = config::EnsureStateDir(); !r) return Fail(Errorf("open log file: {}", r.error()));
  int log = ::open(daemonLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return Fail(Errorf("open log file: {}", PathError("open", daemonLogPath(), errno)));
  auto pid = StartProcess({.argv = {*exe}, .new_session = true, .capture_output = false,
                           .stdout_fd = log, .stderr_fd = log});
  if (!pid) {
    ::close(log);
    return Fail(Errorf("could not start daemon: {}", pid.error()));
  }
  (void)WriteFileAtomic(daemonPIDPath(), std::to_string(*pid) + "\n", 0600);
  auto r = waitForDaemonReady(ctx);
  ::close(log);
  return r;
}

Result<void> stopAndWaitForDaemon(const Context& ctx, bool verbose) {
  auto text = ReadFile(daemonPIDPath(), 64);
  if (!text && Is(text.error(), ErrNotExist)) {
    if (verbose) ctx.io.Info("Daemon is not running — nothing to stop.");
    sweepOrphanDaemons(ctx);
    return {};
  }
  if (!text) return Fail(Errorf("read pid file: {}", text.error()));
  int pid = readPID(daemonPIDPath());
  if (pid <= 0) return Fail(Errorf("invalid pid file: {}", Error("not a process ID: " + Quote(std::string(TrimSpace(*text))))));
  if (!isDaemonProcess(pid)) {
    // Gone, or the number now belongs to another program: only the file is stale.
    ::unlink(daemonPIDPath().c_str());
  } else if (::kill(pid, SIGTERM) != 0) {
    if (errno != ESRCH) return Fail(Errorf("send SIGTERM to pid {}: {}", pid, ErrnoText(errno)));
    ::unlink(daemonPIDPath().c_str());
  }
  auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  while ((exists(daemonPIDPath()) || exists(daemonSocketPath())) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (exists(daemonPIDPath()) || exists(daemonSocketPath())) {
    ctx.io.Warn(fmt::format("Daemon (pid {}) did not stop within 5s — it may still be shutting down.", pid));
  } else if (verbose) {
    ctx.io.Success("Daemon stopped.");
  }
  sweepOrphanDaemons(ctx);
  return {};
}

Result<std::unique_ptr<daemonclient::Client>> ensureDaemon(const Context& ctx) {
  auto client = ctx.DaemonClient();
  if (client->GetStatus()) return client;
  if (auto r = startDaemon(ctx); !r) return Fail(r.error());
  if (!client->GetStatus()) return Fail("daemon not running — see `tarvale daemon logs`");
  return client;
}

std::string formatUptime(int64_t seconds) {
  if (seconds < 5) return "just started";
  int64_t h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
  if (h > 0 && m > 0) return fmt::format("{}h {}m", h, m);
  if (h > 0) return fmt::format("{}h", h);
  if (m > 0) return fmt::format("{}m {}s", m, s);
  return fmt::format("{}s", s);
}

std::string tunnelStatusTag(const Context& ctx, const std::string& status) {
  if (status == "active" || status == "connected") {
    return ctx.io.Paint(ui::Style(false, true, ui::kSuccessColor), "● " + safe(status));
  }
  if (status == "failed" || status == "error") {
    return ctx.io.Paint(ui::Style(false, true, ui::kErrorColor), "● " + safe(status));
  }
  return ctx.io.Paint(ui::Style(false, true, ui::kWarnColor), "◌ " + safe(status));
}

namespace {

std::string spaceCell(const std::string& slug, const std::string& id) {
  return slug.empty() ? shortID(id) : safe(slug);
}

void renderSection(const Context& ctx, bool verbose, const std::string& title, size_t count,
                   const ui::Table& table) {
  if (count == 0 && !verbose) return;
  ctx.io.Out() << "\n  " << ctx.io.Paint(ui::HeadingStyle, upper(title)) << "  "
               << (count == 0 ? ctx.io.Paint(ui::DimStyle, "none")
                              : ctx.io.Paint(ui::LinkStyle, std::to_string(count)))
               << "\n";
  if (count == 0) return;
  for (const auto& line : Split(table.Render(ctx.io.profile), "\n")) {
    if (!line.empty()) ctx.io.Out() << "  " << line << "\n";
  }
}

void printDaemonNotRunning(const Context& ctx) {
  auto& out = ctx.io.Out();
  out << "\n  " << ctx.io.Paint(ui::Style(false, true, ui::kDim), "○") << "  "
      << ctx.io.Paint(ui::HeadingStyle, "Daemon") << "  " << ctx.io.Paint(ui::DimStyle, "not running") << "\n\n";
  if (isDaemonInstalled()) {
    out << ctx.io.Paint(ui::DimStyle, "  Set up to auto-start on login.") << "\n\n";
    out << "  " << ctx.io.Paint(ui::LinkStyle, "tarvale daemon start") << "    start it now\n";
    out << "  " << ctx.io.Paint(ui::LinkStyle, "tarvale daemon logs") << "     check why it stopped\n";
  } else {
    out << "  " << ctx.io.Paint(ui::LinkStyle, "tarvale daemon start") << "     start once\n";
    out << "  " << ctx.io.Paint(ui::LinkStyle, "tarvale daemon install") << "   start automatically on every login\n";
  }
  out << "\n";
}

// The status record with the process, whether the login item exists, and
// what the daemon keeps; a stopped daemon keeps nothing.
void printStatusJSON(const Context& ctx, daemonclient::Client& client) {
  sdk::Json out = sdk::Json::object();
  auto st = client.GetStatus();
  out["running"] = st.has_value();
  out["installed"] = isDaemonInstalled();
  if (st) {
    int pid = readPID(daemonPIDPath());
    out["pid"] = pid > 0 ? sdk::Json(pid) : sdk::Json();
    out.update(sdk::daemon::ToJson(*st));
  }
  out["sessions"] = st ? jsonArray(client.ListSessions().value_or(std::vector<sdk::daemon::TrackedSession>{}))
                       : sdk::Json::array();
  out["tunnels"] =
      st ? jsonArray(client.ListTunnels().value_or(std::vector<sdk::daemon::TunnelEntry>{})) : sdk::Json::array();
  out["mounts"] =
      st ? jsonArray(client.ListMounts().value_or(std::vector<sdk::daemon::MountEntry>{})) : sdk::Json::array();
  printJSON(ctx, out);
}

Result<void> runStatus(const Context& ctx, bool verbose, bool json) {
  auto client = ctx.DaemonClient();
  if (json) {
    printStatusJSON(ctx, *client);
    return {};
  }
  auto st = client->GetStatus();
  if (!st) {
    printDaemonNotRunning(ctx);
    return {};
  }
  int pid = readPID(daemonPIDPath());
  std::string version = safe(st->Version);
  if (!version.empty() && version[0] >= '0' && version[0] <= '9') version = "v" + version;
  auto& out = ctx.io.Out();
  out << "\n  " << ctx.io.Paint(ui::Style(false, true, ui::kSuccessColor), "●") << "  "
      << ctx.io.Paint(ui::HeadingStyle, "Daemon") << "  " << ctx.io.Paint(ui::BoldStyle, version) << "  "
      << ctx.io.Paint(ui::DimStyle, "pid " + (pid > 0 ? std::to_string(pid) : std::string("?")) + "  ·  up " +
                                        formatUptime(st->UptimeSeconds))
      << "\n";
  if (st->WebPort > 0) out << "     " << ctx.io.Paint(ui::LinkStyle, fmt::format("localhost:{}", st->WebPort)) << "\n";

  auto sessions = client->ListSessions().value_or(std::vector<sdk::daemon::TrackedSession>{});
  auto tunnels = client->ListTunnels().value_or(std::vector<sdk::daemon::TunnelEntry>{});
  auto mounts = client->ListMounts().value_or(std::vector<sdk::daemon::MountEntry>{});
  std::vector<sdk::daemon::TunnelEntry> forwards, exposes;
  for (auto& t : tunnels) (t.Type == "expose" ? exposes : forwards).push_back(t);

  auto spaces = ui::NewTable({"NAME", "STATE", "AUTO-FORWARD"});
  for (const auto& s : sessions) {
    spaces.AddRow({safe(s.Name), stateTag(ctx, s.State),
                   s.AutoForward ? ctx.io.Paint(ui::SuccessStyle, "yes") : ctx.io.Paint(ui::DimStyle, "no")});
  }
  auto fwd = ui::NewTable({"ID", "SPACE", "POD PORT", "LOCAL PORT", "STATUS"});
  for (const auto& t : forwards) {
    std::string remote = t.Mapping;
    if (t.Type == "forward" && remote.find(':') != std::string::npos) remote = remote.substr(remote.rfind(':') + 1);
    fwd.AddRow({shortID(t.ID), spaceCell(t.SpaceSlug, t.SpaceID), safe(remote), std::to_string(t.LocalPort),
                tunnelStatusTag(ctx, t.Status)});
  }
  auto exp = ui::NewTable({"ID", "SPACE", "LOCAL ADDRESS", "STATUS"});
  for (const auto& t : exposes) {
    exp.AddRow({shortID(t.ID), spaceCell(t.SpaceSlug, t.SpaceID), safe(t.Mapping), tunnelStatusTag(ctx, t.Status)});
  }
  auto mnt = ui::NewTable({"ID", "SPACE", "REMOTE", "LOCAL", "STATUS"});
  for (const auto& m : mounts) {
    mnt.AddRow({shortID(m.ID), spaceCell(m.SpaceSlug, m.SpaceID), safe(m.RemotePath), safe(m.LocalPath),
                tunnelStatusTag(ctx, m.Status)});
  }
  renderSection(ctx, verbose, "Spaces", sessions.size(), spaces);
  renderSection(ctx, verbose, "Port Forwarding", forwards.size(), fwd);
  renderSection(ctx, verbose, "Exposed Ports", exposes.size(), exp);
  renderSection(ctx, verbose, "Mounts", mounts.size(), mnt);
  if (!verbose && sessions.empty() && tunnels.empty() && mounts.empty()) {
    out << "\n  " << ctx.io.Paint(ui::DimStyle, "No active spaces, tunnels, or mounts.") << "\n";
    out << "  " << ctx.io.Paint(ui::DimStyle, "Use") << " " << ctx.io.Paint(ui::LinkStyle, "tarvale daemon status --verbose")
        << "\n";
  }
  out << "\n";
  return {};
}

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
  return startDaemon(ctx);
}

Result<void> runInstall(Context& ctx, const std::string& version, const InstallOptions& o) {
  auto exe = findCurrentDaemonBinary(ctx);
  if (!exe) return Fail(daemonNotFound(exe.error()));
  if (!o.force && isDaemonInstalled() && ctx.DaemonClient()->GetStatus()) {
    auto v = daemonBinaryVersion(*exe);
    if (v && (version.empty() || version == "dev" || version == *v)) {
      ctx.io.Info("Daemon is already installed and running (" + *v + ").");
      return {};
    }
  }
  if (o.force) {
    if (auto r = stopAndWaitForDaemon(ctx, false); !r) return r;
  }
  bool auto_start = o.auto_start;
  if (auto r = installSystemdUnit(ctx, *exe, daemonLogPath(), o.auto_start); !r) {
    if (systemdUserManagerRuns()) return r;
    if (auto started = offerStartWithoutManager(ctx, r.error()); !started) return started;
    auto_start = true;  // started for this login: the writer can be set up with it
  }
  if (o.no_ssh_config || ctx.cfg.SSHConfig) return {};

  // The user never chose: the writer comes on with the service.
  auto saved = config::Update([](config::Config& c) {
    if (!c.SSHConfig) c.SSHConfig = config::SSHConfigSettings{.Enabled = true};
  });
  if (!saved) {
    ctx.io.Warn("Could not enable ssh-config writer: " + saved.error().Message());
    return {};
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
      return {};
    }
    ctx.io.Info("Run `tarvale ssh-config install` to retry, or `tarvale ssh-config uninstall` to disable.");
    return {};
  }
  ctx.io.Info("SSH-config writer enabled — spaces will appear in VS Code Remote-SSH.");
  ctx.io.Info(
      "Run `tarvale ssh-config install` once the daemon is up to finalize setup, or `tarvale ssh-config "
      "uninstall` to disable.");
  return {};
}

Result<void> runLogs(const Context& ctx, bool follow) {
  int fd = ::open(daemonLogPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      ctx.io.Info("(no log file yet)");
      return {};
    }
    return Fail(PathError("open", daemonLogPath(), errno));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", daemonLogPath(), err));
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
  start->run = [&ctx](cli::Command&, const std::vector<std::string>&) { return startDaemon(ctx); };
  group->AddCommand(std::move(start));

  auto stop = newCommand("stop", "Stop the running daemon", "  tarvale daemon stop");
  stop->run = [&ctx](cli::Command&, const std::vector<std::string>&) { return stopAndWaitForDaemon(ctx, true); };
  group->AddCommand(std::move(stop));

  auto restart = newCommand("restart",
                            "Stop the daemon, wait for it to fully release its resources, and start it again",
                            "  tarvale daemon restart");
  restart->run = [&ctx](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    if (auto r = stopAndWaitForDaemon(ctx, false); !r) return r;
    return startDaemon(ctx);
  };
  group->AddCommand(std::move(restart));

  auto status = newCommand("status", "Show daemon status, tunnels, and mounts",
                           "  tarvale daemon status\n  tarvale daemon status --verbose");
  auto verbose = std::make_shared<bool>(false);
  status->Flags().Bool(verbose.get(), "verbose", "v", false, "Show empty sections");
  auto status_json = addJSONFlag(*status);
  status->run = [&ctx, verbose, status_json](cli::Command&, const std::vector<std::string>&) {
    return runStatus(ctx, *verbose, *status_json);
  };
  group->AddCommand(std::move(status));

  auto install = newCommand("install", "Install the daemon as a login item (auto-start on login)",
                            "  tarvale daemon install\n"
                            "  tarvale daemon install --force   # stop any running daemon first, then reinstall + "
                            "restart\n"
                            "  tarvale daemon install --no-ssh-config  # skip the SSH-config / VS Code Remote-SSH "
                            "integration");
  auto iopts = std::make_shared<InstallOptions>();
  install->Flags().Bool(&iopts->auto_start, "auto-start", "", true, "Start the daemon immediately after installing");
  install->Flags().Bool(&iopts->force, "force", "", false,
                        "Stop any running daemon before installing (use after upgrading the binary)");
  install->Flags().Bool(&iopts->no_ssh_config, "no-ssh-config", "", false,
                        "Skip the SSH-config writer (VS Code Remote-SSH integration)");
  install->run = [&ctx, version, iopts](cli::Command&, const std::vector<std::string>&) {
    return runInstall(ctx, version, *iopts);
  };
  group->AddCommand(std::move(install));

  auto uninstall = newCommand("uninstall", "Remove the daemon login item", "  tarvale daemon uninstall");
  uninstall->run = [&ctx](cli::Command&, const std::vector<std::string>&) { return uninstallSystemdUnit(ctx); };
  group->AddCommand(std::move(uninstall));

  auto logs = newCommand("logs", "Show daemon logs", "  tarvale daemon logs\n  tarvale daemon logs -f");
  auto follow = std::make_shared<bool>(false);
  logs->Flags().Bool(follow.get(), "follow", "f", false, "Follow log output");
  logs->run = [&ctx, follow](cli::Command&, const std::vector<std::string>&) { return runLogs(ctx, *follow); };
  group->AddCommand(std::move(logs));
  return group;
}

}  // namespace tarvale::commands
