// Version sync: once per client version, a daemon of another version is
// replaced (under the login service) or the user is told to restart it.
#include "apps/cli/daemonctl/sync.h"

#include <nlohmann/json.hpp>

#include "apps/cli/daemonctl/binary.h"
#include "apps/cli/daemonctl/service.h"
#include "apps/cli/daemonembed/daemonembed.h"
#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/base/rfc3339.h"
#include "libs/config/layout.h"

namespace tarvale::daemonctl {
namespace {

std::string cliStatePath() { return config::UserLayoutOrEmpty().CLIStateFile; }

std::string readCLIState() {
  auto text = ReadFile(cliStatePath(), 1 << 20);
  if (!text) return "";
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("last_cli_version") || !j["last_cli_version"].is_string()) return "";
  return j["last_cli_version"].get<std::string>();
}

void writeCLIState(const std::string& version) {
  // 0700: the daemon's socket lives in this directory too.
  if (!config::EnsureStateDir()) return;
  nlohmann::ordered_json j;
  j["last_cli_version"] = version;
  j["updated_at"] = FormatRFC3339Nano(Time::Now().Local());
  (void)WriteFileAtomic(cliStatePath(), j.dump(2), 0644);
}

Result<void> stopRunningDaemon() {
  auto self = ExecutablePath();
  if (!self) return Fail(self.error());
  auto r = RunProcess({.argv = {*self, "daemon", "stop"}, .timeout = std::chrono::seconds(30)});
  if (!r) return Fail(r.error());
  if (r->exit_code != 0) return Fail(Error(fmt::format("exit status {}", r->exit_code)));
  return {};
}

// Every line of the sync goes to standard error, so that standard output
// stays the command's own.
ui::IO errorsOnly(const ui::IO& parent) {
  ui::IO err_only(parent.In(), parent.Err(), parent.Err());
  err_only.in_fd = parent.in_fd;
  err_only.out_fd = err_only.err_fd = parent.err_fd;
  err_only.stdin_tty = parent.stdin_tty;
  err_only.stdout_tty = err_only.stderr_tty = parent.stderr_tty;
  err_only.profile = parent.profile;
  return err_only;
}

// The executable of version V, extracted again when the one found is stale;
// nothing (after a warning) when there is none. D: the running daemon's version.
std::optional<std::string> currentBinary(const ui::IO& io, const std::string& D, const std::string& V) {
  auto exe = findDaemonBinary();
  if (!exe) {
    io.Warn(fmt::format(
        "Daemon is out of date (running {}, CLI is {}) but no daemon binary is available: {} — reinstall the "
        "tarvale CLI, then `tarvale daemon restart`.",
        D, V, exe.error().Message()));
    return std::nullopt;
  }
  auto found = DaemonBinaryVersion(*exe);
  if (found && *found == V) return *exe;
  auto fresh = daemonembed::Extract();
  if (fresh) return *fresh;
  std::string B = found.value_or("unknown");
  if (daemonembed::Embedded()) {
    io.Warn(fmt::format(
        "Daemon is out of date (running {}, CLI is {}) and the installed daemon binary ({}) is also stale — "
        "failed to extract the updated daemon binary: {}.",
        D, V, B, fresh.error().Message()));
  } else {
    io.Warn(fmt::format(
        "Daemon is out of date (running {}, CLI is {}) and the installed daemon binary ({}) is also stale — "
        "for a local dev build, rebuild it with `make install-daemon`, then `tarvale daemon restart`.",
        D, V, B));
  }
  return std::nullopt;
}

// The login service's daemon, stopped and reinstalled with exe.
void replaceServiceDaemon(const ui::IO& io, const std::string& exe, const std::string& D, const std::string& V) {
  io.Info(fmt::format("Detected CLI upgrade ({} → {}). Refreshing the daemon to match…", D, V));
  if (auto r = stopRunningDaemon(); !r) {
    io.Warn(fmt::format("Stop daemon: {} — run `tarvale daemon stop` manually if it's still running.",
                        r.error().Message()));
    return;
  }
  if (auto r = uninstallSystemdUnit(io); !r) {
    io.Warn("Uninstall daemon auto-start: " + r.error().Message());
  }
  if (auto r = installSystemdUnit(io, exe, config::UserLayoutOrEmpty().DaemonLogFile, true); !r) {
    io.Warn("Reinstall systemd unit: " + r.error().Message());
    return;
  }
  io.Success(fmt::format("Daemon updated to {}.", V));
}

}  // namespace

bool SkipsDaemonSync(const std::string& top, const std::string& path) {
  // These write what other programs read on standard output (an SSH byte
  // stream, a completion script, completion candidates), and `daemon`
  // manages the daemon itself.
  return top == "daemon" || top == "completions" || top.starts_with("__complete") ||
         path == "tarvale spaces proxy";
}

void EnsureDaemonInSync(const ui::IO& parent, daemonclient::Client& daemon, const std::string& V,
                        const std::string& top) {
  if (V.empty() || V == "dev" || top == "daemon") return;
  if (readCLIState() == V) return;
  const ui::IO io = errorsOnly(parent);
  if (!daemon.GetStatus()) {
    writeCLIState(V);
    return;
  }
  auto status = daemon.GetStatus();
  if (!status) return;
  const std::string D = status->Version;
  writeCLIState(V);
  if (D == V) return;
  auto exe = currentBinary(io, D, V);
  if (!exe) return;
  if (!isDaemonInstalled()) {
    io.Warn(fmt::format(
        "Daemon is out of date (running {}, CLI is {}). Restart it to pick up the new binary: `tarvale daemon "
        "restart`.",
        D, V));
    return;
  }
  replaceServiceDaemon(io, *exe, D, V);
}

}  // namespace tarvale::daemonctl
