// `tarvale daemon status`: the process, and what the daemon keeps.
#include <cctype>

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/daemon.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/json_output.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/daemonctl/process.h"
#include "apps/cli/daemonctl/service.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/strings.h"

namespace tarvale::commands {
namespace {

struct StatusOptions {
  bool verbose = false;
  bool json = false;
};

// What the daemon keeps, each list empty when it cannot be read.
struct Kept {
  std::vector<sdk::daemon::TrackedSession> spaces;
  std::vector<sdk::daemon::TunnelEntry> forwards, exposes;
  std::vector<sdk::daemon::MountEntry> mounts;
};

Kept readKept(daemonclient::Client& client) {
  Kept k;
  k.spaces = client.ListSessions().value_or(std::vector<sdk::daemon::TrackedSession>{});
  for (auto& t : client.ListTunnels().value_or(std::vector<sdk::daemon::TunnelEntry>{})) {
    (t.Type == "expose" ? k.exposes : k.forwards).push_back(t);
  }
  k.mounts = client.ListMounts().value_or(std::vector<sdk::daemon::MountEntry>{});
  return k;
}

std::string formatUptime(int64_t seconds) {
  if (seconds < 5) return "just started";
  int64_t h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
  if (h > 0 && m > 0) return fmt::format("{}h {}m", h, m);
  if (h > 0) return fmt::format("{}h", h);
  if (m > 0) return fmt::format("{}m {}s", m, s);
  return fmt::format("{}s", s);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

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
  if (daemonctl::isDaemonInstalled()) {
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
  out["installed"] = daemonctl::isDaemonInstalled();
  if (st) {
    int pid = daemonctl::DaemonPID();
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

void printHeadline(const Context& ctx, const daemonclient::Status& st) {
  int pid = daemonctl::DaemonPID();
  std::string version = safe(st.Version);
  if (!version.empty() && version[0] >= '0' && version[0] <= '9') version = "v" + version;
  auto& out = ctx.io.Out();
  out << "\n  " << ctx.io.Paint(ui::Style(false, true, ui::kSuccessColor), "●") << "  "
      << ctx.io.Paint(ui::HeadingStyle, "Daemon") << "  " << ctx.io.Paint(ui::BoldStyle, version) << "  "
      << ctx.io.Paint(ui::DimStyle, "pid " + (pid > 0 ? std::to_string(pid) : std::string("?")) + "  ·  up " +
                                        formatUptime(st.UptimeSeconds))
      << "\n";
  if (st.WebPort > 0) out << "     " << ctx.io.Paint(ui::LinkStyle, fmt::format("localhost:{}", st.WebPort)) << "\n";
}

void printSections(const Context& ctx, bool verbose, const Kept& k) {
  auto spaces = ui::NewTable({"NAME", "STATE", "AUTO-FORWARD"});
  for (const auto& s : k.spaces) {
    spaces.AddRow({safe(s.Name), stateTag(ctx, s.State),
                   s.AutoForward ? ctx.io.Paint(ui::SuccessStyle, "yes") : ctx.io.Paint(ui::DimStyle, "no")});
  }
  auto fwd = ui::NewTable({"ID", "SPACE", "POD PORT", "LOCAL PORT", "STATUS"});
  for (const auto& t : k.forwards) {
    std::string remote = t.Mapping;
    if (t.Type == "forward" && remote.find(':') != std::string::npos) remote = remote.substr(remote.rfind(':') + 1);
    fwd.AddRow({shortID(t.ID), spaceCell(t.SpaceSlug, t.SpaceID), safe(remote), std::to_string(t.LocalPort),
                tunnelStatusTag(ctx, t.Status)});
  }
  auto exp = ui::NewTable({"ID", "SPACE", "LOCAL ADDRESS", "STATUS"});
  for (const auto& t : k.exposes) {
    exp.AddRow({shortID(t.ID), spaceCell(t.SpaceSlug, t.SpaceID), safe(t.Mapping), tunnelStatusTag(ctx, t.Status)});
  }
  auto mnt = ui::NewTable({"ID", "SPACE", "REMOTE", "LOCAL", "STATUS"});
  for (const auto& m : k.mounts) {
    mnt.AddRow({shortID(m.ID), spaceCell(m.SpaceSlug, m.SpaceID), safe(m.RemotePath), safe(m.LocalPath),
                tunnelStatusTag(ctx, m.Status)});
  }
  renderSection(ctx, verbose, "Spaces", k.spaces.size(), spaces);
  renderSection(ctx, verbose, "Port Forwarding", k.forwards.size(), fwd);
  renderSection(ctx, verbose, "Exposed Ports", k.exposes.size(), exp);
  renderSection(ctx, verbose, "Mounts", k.mounts.size(), mnt);
}

Result<void> runStatus(const Context& ctx, const StatusOptions& o) {
  auto client = ctx.DaemonClient();
  if (o.json) {
    printStatusJSON(ctx, *client);
    return {};
  }
  auto st = client->GetStatus();
  if (!st) {
    printDaemonNotRunning(ctx);
    return {};
  }
  printHeadline(ctx, *st);
  const Kept kept = readKept(*client);
  printSections(ctx, o.verbose, kept);
  auto& out = ctx.io.Out();
  if (!o.verbose && kept.spaces.empty() && kept.forwards.empty() && kept.exposes.empty() && kept.mounts.empty()) {
    out << "\n  " << ctx.io.Paint(ui::DimStyle, "No active spaces, tunnels, or mounts.") << "\n";
    out << "  " << ctx.io.Paint(ui::DimStyle, "Use") << " " << ctx.io.Paint(ui::LinkStyle, "tarvale daemon status --verbose")
        << "\n";
  }
  out << "\n";
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> newDaemonStatusCmd(Context& ctx) {
  auto status = newCommand("status", "Show daemon status, tunnels, and mounts",
                           "  tarvale daemon status\n  tarvale daemon status --verbose");
  auto o = std::make_shared<StatusOptions>();
  status->Flags().Bool(&o->verbose, "verbose", "v", false, "Show empty sections");
  auto json = addJSONFlag(*status);
  status->run = [&ctx, o, json](cli::Command&, const std::vector<std::string>&) {
    o->json = *json;
    return runStatus(ctx, *o);
  };
  return status;
}

}  // namespace tarvale::commands
