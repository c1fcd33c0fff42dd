#include "apps/cli/commands/sshconfig.h"

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/json_output.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/atomic_file.h"
#include "libs/base/rfc3339.h"
#include "libs/base/strings.h"
#include "libs/sshconfig/files.h"

namespace tarvale::commands {
namespace {

// Searched for as plain text in the seen-banners file, so a changed value would show the banner
// again to users who already saw it.
constexpr const char* kBannerKey = "ssh-config-v1";

// The saved section is copied back into ctx.cfg only after the update succeeded, so later code in
// this process sees what was stored. Saving false still leaves the setting present, which keeps
// the banner quiet after an uninstall.
Result<void> saveSwitch(Context& ctx, bool enabled) {
  auto saved = config::Update([&](config::Config& c) { c.SSHConfig = config::SSHConfigSettings{.Enabled = enabled}; });
  if (!saved) return Fail(Errorf("save config: {}", saved.error()));
  ctx.cfg.SSHConfig = saved->SSHConfig;
  return {};
}

// The branches run from the switch down to the key and only the first match prints. With the
// switch on, the Include line present, and both the managed file and the key missing, the user is
// told of the file alone; the key hint follows once the file exists. While the switch is off, the
// file and the key play no part in the choice.
void renderStatusHints(const Context& ctx, const sdk::daemon::SSHConfigStatus& s) {
  const bool E = s.Enabled, I = s.IncludePresent, M = s.ManagedExists, K = !s.KeyFingerprint.empty();
  if (E && I && M && K) return;
  ctx.io.Out() << "\n";
  if (!E && !I) {
    ctx.io.Info("Not enabled. Run `tarvale ssh-config install` to enable.");
  } else if (!E) {
    ctx.io.Info("Disabled but Include line is still present — run `tarvale ssh-config uninstall` for full cleanup.");
  } else if (!I) {
    ctx.io.Warn("ssh_config.enabled=true but the Include line is missing — run `tarvale ssh-config install`.");
  } else if (!M) {
    ctx.io.Warn("Managed file missing — run `tarvale ssh-config refresh` to recreate it.");
  } else {
    ctx.io.Warn("Tarvale keypair missing — run `tarvale ssh-config install` to regenerate.");
  }
}

void renderStatus(const Context& ctx, daemonclient::Client& client) {
  auto s = client.SSHConfigStatus();
  if (!s) {
    // Only a warning, since the function returns nothing: an install that succeeded still counts
    // as a success when its status cannot be read afterwards.
    ctx.io.Warn("Could not read status: " + s.error().Message());
    return;
  }
  auto dash = [](const std::string& v) { return v.empty() ? std::string("—") : safe(v); };
  std::string last_write = "—";
  // Zero stands for no write time and keeps the dash; converted, it would show as a date in 1970.
  if (s->LastWriteUnix != 0) {
    last_write = FormatRFC3339Nano(
        Time::FromSystem(std::chrono::system_clock::time_point(std::chrono::seconds(s->LastWriteUnix))).Local());
  }
  ctx.io.Out() << "\n";
  ctx.io.KV({{"Enabled", s->Enabled ? "yes" : "no"},
             {"Managed file", safe(s->ManagedFile)},
             {"Include in ~/.ssh/config", s->IncludePresent ? "present" : "missing"},
             {"Tarvale binary (ProxyCommand)", safe(s->TarvaleBin)},
             {"Key fingerprint", dash(s->KeyFingerprint)},
             {"Last write", last_write},
             {"Entries", std::to_string(s->EntryCount)},
             {"Editor platform (*.tarvale→linux)", dash(editorNames(s->EditorsConfigured))}});
  if (!s->Entries.empty()) {
    ctx.io.Out() << "\n";
    auto table = ui::NewTable({"HOST", "NAME", "STATE", "STARTED"});
    for (const auto& e : s->Entries) {
      std::string name = e.Name.size() > 32 ? e.Name.substr(0, 31) + "…" : e.Name;
      table.AddRow({safe(e.Host()), safe(name), stateTag(ctx, e.State), dash(e.Started)});
    }
    ctx.io.Out() << table.Render(ctx.io.profile) << "\n";
  }
  renderStatusHints(ctx, *s);
}

// The switch is saved before the daemon is checked, so with no daemon the command fails but the
// setting stays on. runStatus has a hint for exactly that state.
Result<void> runInstall(Context& ctx) {
  if (auto r = saveSwitch(ctx, true); !r) return r;
  auto client = ctx.DaemonClient();
  if (!client->IsRunning()) {
    ctx.io.Warn("Daemon is not running — `tarvale daemon start` and try again.");
    return Fail("daemon not running");
  }
  (void)client->Reload();
  // The reload just before is best effort and its result is dropped; this call decides whether the
  // command fails.
  if (auto r = client->SSHConfigInstall(); !r) return Fail(Errorf("install: {}", r.error()));
  ctx.io.Success("SSH config installed — Tarvale spaces will appear in VS Code Remote-SSH.");
  renderStatus(ctx, *client);
  return {};
}

Result<void> runUninstall(Context& ctx) {
  auto client = ctx.DaemonClient();
  // Asked once and kept, so the choice of who removes the files and the reload at the end rest on
  // the same answer.
  const bool running = client->IsRunning();
  if (running) {
    if (auto r = client->SSHConfigUninstall(); !r) return Fail(Errorf("uninstall: {}", r.error()));
  } else {
    // The same removal the daemon would make, done here.
    auto paths = sshconfig::DefaultPaths();
    if (!paths) return Fail(Errorf("uninstall: {}", paths.error()));
    if (auto r = sshconfig::Uninstall(*paths); !r) return Fail(Errorf("uninstall: {}", r.error()));
    ctx.io.Info("Daemon is not running — removed the Include line, managed file, and Tarvale keypair without it.");
  }
  // Comes after the removal: if that fails, the function has already returned with the switch
  // untouched, and the command can be run again.
  if (auto r = saveSwitch(ctx, false); !r) return r;
  if (running) (void)client->Reload();
  ctx.io.Success("SSH config uninstalled.");
  return {};
}

// The two output forms treat an unreadable status differently: with JSON it is an error, so a
// script never gets empty output with a success, while the text form only warns.
Result<void> runStatus(const Context& ctx, bool json) {
  auto client = ctx.DaemonClient();
  if (client->IsRunning()) {
    if (!json) {
      renderStatus(ctx, *client);
      return {};
    }
    auto s = client->SSHConfigStatus();
    if (!s) return Fail(Errorf("status: {}", s.error()));
    printJSON(ctx, sdk::daemon::ToJson(*s));
    return {};
  }
  ctx.io.Warn("Daemon is not running — start it with `tarvale daemon start`.");
  if (ctx.cfg.SSHConfig && ctx.cfg.SSHConfig->Enabled) {
    ctx.io.Info("Local config has ssh_config.enabled=true — the writer will resume on next daemon start.");
  }
  // Returned even when the hint above was printed, so a stopped daemon always makes the command
  // fail.
  return Fail("daemon not running");
}

Result<void> runRefresh(const Context& ctx) {
  auto client = ctx.DaemonClient();
  if (!client->IsRunning()) {
    ctx.io.Warn("Daemon is not running — refresh is a no-op.");
    return Fail("daemon not running");
  }
  if (auto r = client->SSHConfigRefresh(); !r) return Fail(Errorf("refresh: {}", r.error()));
  ctx.io.Success("SSH config refreshed.");
  return {};
}

}  // namespace

std::string editorNames(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) {
    // Drops the file name and then its directory, so "/home/u/.config/Code/User/settings.json"
    // becomes "/home/u/.config/Code", whose last part is the name.
    std::string dir = FileDir(FileDir(p));
    auto slash = dir.rfind('/');
    std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
    // A directory of "/" leaves an empty name, which is skipped. Repeated names are dropped too,
    // and the rest keep the order of the paths.
    if (name.empty() || name == "." || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
  }
  return Join(names, ", ");
}

// Drops every error and prints nothing, so a command that changed a space does not fail because
// the daemon is down. runRefresh is the variant that reports failures.
void pokeDaemonRefresh(const Context& ctx) {
  auto client = ctx.DaemonClient();
  if (client->GetStatus()) (void)client->SSHConfigRefresh();
}

void MaybePrintSSHConfigBanner(const Context& ctx) {
  if (!ctx.cfg.IsLoggedIn(ctx.now()) || ctx.cfg.SSHConfig) return;
  const auto files = config::UserLayoutOrEmpty();
  if (files.Dir.empty()) return;
  const std::string& path = files.SeenBannersFile;
  if (ReadFile(path, 1 << 20).value_or("").find(kBannerKey) != std::string::npos) return;
  ctx.io.Err() << "\n";
  ctx.io.InfoErr("✨ Tarvale spaces can now appear in VS Code Remote-SSH automatically.");
  ctx.io.InfoErr("   Run `tarvale ssh-config install` to enable.");
  ctx.io.Err() << "\n";
  if (!config::EnsureStateDir()) return;
  // The other keys stay, one per line, without a blank line between.
  std::string seen(TrimSpace(ReadFile(path, 1 << 20).value_or("")));
  (void)WriteFileAtomic(path, (seen.empty() ? "" : seen + "\n") + kBannerKey + "\n", 0600);
}

// The handlers hold ctx by reference, so it must outlive the returned command.
std::unique_ptr<cli::Command> NewSSHConfigCmd(Context& ctx) {
  auto group = newCommand("ssh-config", "Manage the Tarvale SSH config (VS Code Remote-SSH host picker integration)");
  group->long_help =
      "Manage ~/.tarvale/ssh_config and the one-time Include line in ~/.ssh/config.\n\nOnce installed, every "
      "reachable Tarvale space appears in VS Code Remote-SSH /\nCursor / Windsurf / plain ssh under the hostname:\n"
      "  <slug>.<org-slug>.tarvale\n\nThe daemon owns the file; this CLI is a thin proxy to it.";

  auto install = newCommand("install", "Enable the writer — generate keypair, inject Include line, render entries",
                            "  tarvale ssh-config install\n  # then open VS Code → Remote-SSH → Connect to Host…");
  install->run = [&ctx](cli::Command&, const std::vector<std::string>&) { return runInstall(ctx); };
  group->AddCommand(std::move(install));

  auto uninstall = newCommand("uninstall", "Remove the Include line, managed file, and Tarvale keypair");
  uninstall->run = [&ctx](cli::Command&, const std::vector<std::string>&) { return runUninstall(ctx); };
  group->AddCommand(std::move(uninstall));

  auto status = newCommand("status", "Diagnostics — paths, fingerprint, entry count, last write");
  // The handler keeps its own copy of this pointer and reads the flag only when it runs, not while
  // the group is being built.
  auto status_json = addJSONFlag(*status);
  status->run = [&ctx, status_json](cli::Command&, const std::vector<std::string>&) {
    return runStatus(ctx, *status_json);
  };
  group->AddCommand(std::move(status));

  auto refresh = newCommand("refresh", "Re-render ~/.tarvale/ssh_config immediately (skip the 30s poll)");
  refresh->run = [&ctx](cli::Command&, const std::vector<std::string>&) { return runRefresh(ctx); };
  group->AddCommand(std::move(refresh));
  return group;
}

}  // namespace tarvale::commands
