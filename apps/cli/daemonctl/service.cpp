#include "apps/cli/daemonctl/service.h"

#include <unistd.h>

#include <cstdlib>

#include "apps/cli/daemonctl/process.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/base/strings.h"
#include "libs/config/layout.h"

namespace tarvale::daemonctl {
namespace {

Result<ProcessResult> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), {"systemctl", "--user"});
  return RunProcess({.argv = std::move(args), .timeout = std::chrono::seconds(30)});
}

// "systemctl enable: <output>: <error>"; a non-zero exit is an error here.
Result<void> systemctlChecked(const std::string& what, std::vector<std::string> args) {
  auto r = systemctl(std::move(args));
  if (!r) return Fail(Errorf("systemctl {}: : {}", what, r.error()));
  if (r->exit_code == 0) return {};
  std::string output(TrimSpace(r->out + r->err));
  std::string cause = r->exit_code >= 0 ? fmt::format("exit status {}", r->exit_code)
                                        : fmt::format("signal: {}", r->signal);
  return Fail(Error(fmt::format("systemctl {}: {}: {}", what, output, cause)));
}

// systemd expands "%" specifiers in every value (EscapePercent) and "$"
// variables in ExecStart=, and splits command lines and assignments at blanks.
bool needsQuotes(std::string_view s) {
  return s.find_first_of(" \t\"'\\;$") != std::string_view::npos || s.empty();
}

std::string quoted(std::string_view s, bool dollar) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '$' && dollar) out += '$';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string SystemdServicePath() {
  const char* h = std::getenv("HOME");
  return std::string(h ? h : "") + "/.config/systemd/user/tarvale-daemon.service";
}

bool isDaemonInstalled() { return ::access(SystemdServicePath().c_str(), F_OK) == 0; }

bool SystemdUserManagerRuns() {
  auto r = systemctl({"show-environment"});
  return r && r->exit_code == 0;
}

Result<std::string> RenderSystemdUnit(const std::string& exe, const std::string& path_env,
                                      const std::string& log_path) {
  for (const auto* v : {&exe, &path_env, &log_path}) {
    // One value per line: a line break would add directives of its own.
    if (v->find_first_of("\r\n") != std::string::npos) {
      return Fail(Error("cannot write a service unit for a value with a line break: " + Quote(*v)));
    }
  }
  std::string exec = needsQuotes(exe) ? quoted(EscapePercent(exe), true) : EscapePercent(exe);
  std::string env = "PATH=" + EscapePercent(path_env);
  if (needsQuotes(path_env)) env = quoted(env, false);
  std::string log = EscapePercent(log_path);
  return "[Unit]\n"
         "Description=Tarvale daemon\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + exec + "\n"
         "Environment=" + env + "\n"
         "Restart=on-failure\n"
         "RestartSec=5s\n"
         "StandardOutput=append:" + log + "\n"
         "StandardError=append:" + log + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

Result<void> installSystemdUnit(const ui::IO& io, const std::string& exe, const std::string& log_path,
                                bool start_now) {
  const char* path_env = std::getenv("PATH");
  auto unit = RenderSystemdUnit(exe, path_env ? path_env : "", log_path);
  if (!unit) return Fail(Errorf("write service file: {}", unit.error()));
  const std::string file = SystemdServicePath();
  if (auto r = MkdirAll(FileDir(file), 0755); !r) return Fail(Errorf("write service file: {}", r.error()));
  if (auto r = WriteFileAtomic(file, *unit, 0644); !r) return Fail(Errorf("write service file: {}", r.error()));
  (void)systemctl({"daemon-reload"});
  if (auto r = systemctlChecked("enable", {"enable", config::kDaemonName}); !r) return r;
  io.Success("Daemon installed — it will start automatically on every login.");
  if (!start_now) return {};
  if (auto r = systemctlChecked("start", {"start", config::kDaemonName}); !r) return r;
  return waitForDaemonReady(io);
}

Result<void> uninstallSystemdUnit(const ui::IO& io) {
  if (!isDaemonInstalled()) {
    io.Info("Nothing to uninstall — daemon is not set up as a login item.");
    io.Out() << io.Paint(ui::DimStyle, "  To stop a running daemon: ")
             << io.Paint(ui::LinkStyle, "tarvale daemon stop") << "\n";
    return {};
  }
  (void)systemctl({"disable", "--now", config::kDaemonName});
  if (::unlink(SystemdServicePath().c_str()) != 0 && errno != ENOENT) {
    return Fail(Errorf("remove service file: {}", PathError("remove", SystemdServicePath(), errno)));
  }
  (void)systemctl({"daemon-reload"});
  io.Success("Daemon stopped and removed from login items.");
  io.Info("It will no longer start automatically on login.");
  return {};
}

}  // namespace tarvale::daemonctl
