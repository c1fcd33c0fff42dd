// Version sync: once per client version, a daemon of another version is
// replaced (under the login service) or the user is told to restart it.
#include "apps/cli/commands/daemon_sync.h"

#include <nlohmann/json.hpp>

#include "apps/cli/commands/daemon.h"
#include "apps/cli/daemonembed/daemonembed.h"
#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/base/rfc3339.h"

namespace tarvale::commands {
namespace {

std::string cliStatePath() { return tarvaleDir() + "/cli-state.json"; }

// Returns an empty string for a missing, malformed or differently shaped file. That never equals
// the non-empty version it is compared with, so the sync runs. The `false` argument makes bad JSON
// a discarded value instead of an exception.
std::string readCLIState() {
  auto text = ReadFile(cliStatePath(), 1 << 20);
  if (!text) return "";
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("last_cli_version") || !j["last_cli_version"].is_string()) return "";
  return j["last_cli_version"].get<std::string>();
}

// Best effort: when the directory or file cannot be written, the version stays unrecorded and a
// later command goes through the sync again.
void writeCLIState(const std::string& version) {
  // 0700: the daemon's socket lives in this directory too.
  if (!config::EnsureStateDir()) return;
  nlohmann::ordered_json j;
  j["last_cli_version"] = version;
  j["updated_at"] = FormatRFC3339Nano(Time::Now().Local());
  (void)WriteFileAtomic(cliStatePath(), j.dump(2), 0644);
}

// Runs this same executable as `daemon stop` in a child process. The child starts no sync of its
// own, because skipsDaemonSync() and EnsureDaemonInSync() both exclude the `daemon` command.
Result<void> stopRunningDaemon() {
  auto self = ExecutablePath();
  if (!self) return Fail(self.error());
  auto r = RunProcess({.argv = {*self, "daemon", "stop"}, .timeout = std::chrono::seconds(30)});
  if (!r) return Fail(r.error());
  if (r->exit_code != 0) return Fail(Error(fmt::format("exit status {}", r->exit_code)));
  return {};
}

}  // namespace

// The proxy is matched by its full path because its top-level name is `spaces`, and the other
// `spaces` commands are not exempt.
bool skipsDaemonSync(const std::string& top, const std::string& path) {
  // These write what other programs read on standard output (an SSH byte
  // stream, a completion script, completion candidates), and `daemon`
  // manages the daemon itself.
  return top == "daemon" || top == "completions" || top.starts_with("__complete") ||
         path == "tarvale spaces proxy";
}

void EnsureDaemonInSync(const Context& parent, const std::string& V, const std::string& top) {
  if (V.empty() || V == "dev" || top == "daemon") return;
  if (readCLIState() == V) return;
  // Every line of the sync goes to standard error, so that standard output
  // stays the command's own.
  ui::IO err_only(parent.io.In(), parent.io.Err(), parent.io.Err());
  err_only.in_fd = parent.io.in_fd;
  err_only.out_fd = err_only.err_fd = parent.io.err_fd;
  err_only.stdin_tty = parent.io.stdin_tty;
  err_only.stdout_tty = err_only.stderr_tty = parent.io.stderr_tty;
  err_only.profile = parent.io.profile;
  Context ctx(parent.cfg, err_only);
  ctx.newAPIClient = parent.newAPIClient;
  ctx.newDaemonClient = parent.newDaemonClient;
  ctx.now = parent.now;

  auto client = ctx.DaemonClient();
  // No answer means there is no running daemon to replace, so the version is recorded and later
  // commands skip the check.
  if (!client->GetStatus()) {
    writeCLIState(V);
    return;
  }
  auto status = client->GetStatus();
  // The daemon stopped answering between the two calls. Returning before the version is recorded
  // lets the next command try again.
  if (!status) return;
  const std::string D = status->Version;
  // Recorded before any repair is tried, so a failure below is reported once rather than on every
  // command.
  writeCLIState(V);
  if (D == V) return;

  auto exe = findDaemonBinary();
  if (!exe) {
    ctx.io.Warn(fmt::format(
        "Daemon is out of date (running {}, CLI is {}) but no daemon binary is available: {} — reinstall the "
        "tarvale CLI, then `tarvale daemon restart`.",
        D, V, exe.error().Message()));
    return;
  }
  auto found = daemonBinaryVersion(*exe);
  // A binary that reports no version counts as stale. Unlike in findCurrentDaemonBinary(), a
  // failed extraction ends the sync here, since restarting into another mismatched daemon would
  // not help.
  if (!found || *found != V) {
    auto fresh = daemonembed::Extract();
    if (!fresh) {
      std::string B = found.value_or("unknown");
      if (daemonembed::Embedded()) {
        ctx.io.Warn(fmt::format(
            "Daemon is out of date (running {}, CLI is {}) and the installed daemon binary ({}) is also stale — "
            "failed to extract the updated daemon binary: {}.",
            D, V, B, fresh.error().Message()));
      } else {
        ctx.io.Warn(fmt::format(
            "Daemon is out of date (running {}, CLI is {}) and the installed daemon binary ({}) is also stale — "
            "for a local dev build, rebuild it with `make install-daemon`, then `tarvale daemon restart`.",
            D, V, B));
      }
      return;
    }
    exe = fresh;
  }
  // Without the unit file the daemon does not run under the login service, so it is left running
  // for the user to restart.
  if (!isDaemonInstalled()) {
    ctx.io.Warn(fmt::format(
        "Daemon is out of date (running {}, CLI is {}). Restart it to pick up the new binary: `tarvale daemon "
        "restart`.",
        D, V));
    return;
  }
  ctx.io.Info(fmt::format("Detected CLI upgrade ({} → {}). Refreshing the daemon to match…", D, V));
  if (auto r = stopRunningDaemon(); !r) {
    ctx.io.Warn(fmt::format("Stop daemon: {} — run `tarvale daemon stop` manually if it's still running.",
                            r.error().Message()));
    return;
  }
  // A failed uninstall only warns, because the install that follows writes the unit file again.
  // With start_now set, that install also starts the service and waits for it.
  if (auto r = uninstallSystemdUnit(ctx); !r) {
    ctx.io.Warn("Uninstall daemon auto-start: " + r.error().Message());
  }
  if (auto r = installSystemdUnit(ctx, *exe, daemonLogPath(), true); !r) {
    ctx.io.Warn("Reinstall systemd unit: " + r.error().Message());
    return;
  }
  ctx.io.Success(fmt::format("Daemon updated to {}.", V));
}

}  // namespace tarvale::commands
