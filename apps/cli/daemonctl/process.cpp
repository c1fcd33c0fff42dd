#include "apps/cli/daemonctl/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "apps/cli/daemonctl/binary.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/base/strings.h"
#include "libs/config/layout.h"
#include "libs/net/unix_socket.h"

namespace tarvale::daemonctl {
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
  return PathBase(exe) == config::kDaemonName;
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

std::string joinIDs(const std::vector<int>& ids) {
  std::vector<std::string> parts;
  for (int id : ids) parts.push_back(std::to_string(id));
  return Join(parts, ", ");
}

config::Layout files() { return config::UserLayoutOrEmpty(); }

std::vector<int> orphanCandidates() {
  auto r = RunProcess({.argv = {"pgrep", "-u", std::to_string(::getuid()), "-x", config::kDaemonName},
                       .timeout = std::chrono::seconds(5)});
  std::vector<int> out;
  if (!r || r->exit_code != 0) return out;
  int known = readPID(files().DaemonPIDFile);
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

void sweepOrphanDaemons(const ui::IO& io) {
  auto orphans = findOrphanDaemons();
  if (orphans.empty()) return;
  io.Warn("Found orphan tarvale-daemon process(es): " + joinIDs(orphans) + " — killing.");
  for (int pid : orphans) ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int pid : findOrphanDaemons()) ::kill(pid, SIGKILL);
}

Result<void> waitForDaemonReady(const ui::IO& io) {
  const auto f = files();
  auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (net::UnixSocketAnswers(f.DaemonSocket)) {
      auto pid = ReadFile(f.DaemonPIDFile, 64);
      io.Success("Daemon started  (pid " + (pid ? std::string(TrimSpace(*pid)) : std::string()) + ")");
      io.Out() << io.Paint(ui::DimStyle, "  View status: ")
                   << io.Paint(ui::LinkStyle, "tarvale daemon status") << "\n";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  io.Warn("Daemon did not become ready within 5s — check logs: tarvale daemon logs");
  return {};
}

Result<void> startDaemon(const ui::IO& io, daemonclient::Client& daemon) {
  if (daemon.GetStatus()) {
    io.Info("Daemon is already running.");
    return {};
  }
  if (auto orphans = findOrphanDaemons(); !orphans.empty()) {
    std::string ids = joinIDs(orphans);
    io.Warn("Another tarvale-daemon is already running (pid " + ids + ") but is not tracked by this CLI.");
    io.Out() << "  " << io.Paint(ui::LinkStyle, "kill " + ids)
             << "    stop the orphan, then re-run `tarvale daemon start`\n"
             << "  " << io.Paint(ui::LinkStyle, "tarvale daemon stop")
             << "                  also clears any orphans (preferred)\n";
    return Fail("refusing to start: orphan daemon process(es) detected");
  }
  auto exe = FindCurrentDaemonBinary(io);
  if (!exe) return Fail(DaemonNotFound(exe.error()));
  if (auto r = config::EnsureStateDir(); !r) return Fail(Errorf("open log file: {}", r.error()));
  const auto f = files();
  int log = ::open(f.DaemonLogFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return Fail(Errorf("open log file: {}", PathError("open", f.DaemonLogFile, errno)));
  auto pid = StartProcess({.argv = {*exe}, .new_session = true, .capture_output = false,
                           .stdout_fd = log, .stderr_fd = log});
  if (!pid) {
    ::close(log);
    return Fail(Errorf("could not start daemon: {}", pid.error()));
  }
  (void)WriteFileAtomic(f.DaemonPIDFile, std::to_string(*pid) + "\n", 0600);
  auto r = waitForDaemonReady(io);
  ::close(log);
  return r;
}

Result<void> stopAndWaitForDaemon(const ui::IO& io, bool verbose) {
  const auto f = files();
  auto text = ReadFile(f.DaemonPIDFile, 64);
  if (!text && Is(text.error(), ErrNotExist)) {
    if (verbose) io.Info("Daemon is not running — nothing to stop.");
    sweepOrphanDaemons(io);
    return {};
  }
  if (!text) return Fail(Errorf("read pid file: {}", text.error()));
  int pid = readPID(f.DaemonPIDFile);
  if (pid <= 0) {
    return Fail(Errorf("invalid pid file: {}", Error("not a process ID: " + Quote(std::string(TrimSpace(*text))))));
  }
  if (!isDaemonProcess(pid)) {
    // Gone, or the number now belongs to another program: only the file is stale.
    ::unlink(f.DaemonPIDFile.c_str());
  } else if (::kill(pid, SIGTERM) != 0) {
    if (errno != ESRCH) return Fail(Errorf("send SIGTERM to pid {}: {}", pid, ErrnoText(errno)));
    ::unlink(f.DaemonPIDFile.c_str());
  }
  auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  while ((exists(f.DaemonPIDFile) || exists(f.DaemonSocket)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (exists(f.DaemonPIDFile) || exists(f.DaemonSocket)) {
    io.Warn(fmt::format("Daemon (pid {}) did not stop within 5s — it may still be shutting down.", pid));
  } else if (verbose) {
    io.Success("Daemon stopped.");
  }
  sweepOrphanDaemons(io);
  return {};
}

Result<std::unique_ptr<daemonclient::Client>> EnsureDaemon(const ui::IO& io,
                                                            std::unique_ptr<daemonclient::Client> daemon) {
  if (daemon->GetStatus()) return daemon;
  if (auto r = startDaemon(io, *daemon); !r) return Fail(r.error());
  if (!daemon->GetStatus()) return Fail("daemon not running — see `tarvale daemon logs`");
  return daemon;
}

int DaemonPID() { return readPID(files().DaemonPIDFile); }

}  // namespace tarvale::daemonctl
