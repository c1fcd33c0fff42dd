#include "apps/cli/commands/ports.h"

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/pending.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/cli/args.h"

namespace tarvale::commands {
namespace {

std::string protoCell(const Context& ctx, const std::string& scheme) {
  if (scheme == "http" || scheme == "https") return ctx.io.Paint(ui::LinkStyle, scheme);
  if (scheme == "probing") return ctx.io.Paint(ui::DimStyle, "probing…");
  return ctx.io.Paint(ui::DimStyle, "tcp");
}

std::string hostCell(const Context& ctx, int64_t port, const std::map<int64_t, int>& forwarded) {
  auto it = forwarded.find(port);
  if (it == forwarded.end()) return ctx.io.Paint(ui::DimStyle, "—");
  bool same = it->second == port;
  std::string arrow = same ? ctx.io.Paint(ui::Style(false, true, ui::kAccentColor), "→")
                           : ctx.io.Paint(ui::Style(false, true, ui::kWarnColor), "→ ⚠");
  return fmt::format("{} :{}", arrow, it->second);
}

}  // namespace

void printPortsTable(const Context& ctx, const std::vector<sdk::PortInfo>& ports,
                     const std::map<int64_t, int>* forwarded) {
  if (ports.empty()) {
    ctx.io.EmptyMsg("No ports listening inside the pod.");
    return;
  }
  std::vector<std::string> headers = {"PORT", "PROTO", "PROCESS"};
  if (forwarded) headers.push_back("HOST");
  auto table = ui::NewTable(headers);
  for (const auto& p : ports) {
    std::vector<std::string> row = {std::to_string(p.Port), protoCell(ctx, p.Scheme),
                                    p.Process.empty() ? ctx.io.Paint(ui::DimStyle, "—") : safe(p.Process)};
    if (forwarded) row.push_back(hostCell(ctx, p.Port, *forwarded));
    table.AddRow(std::move(row));
  }
  ctx.io.PrintTable(table);
}

std::unique_ptr<cli::Command> NewPortsCmd(Context& ctx) {
  auto group = newCommand("ports", "Manage pod ports");

  auto list = newCommand("list <session>", "Show ports listening inside the pod", "  tarvale ports list my-session");
  list->args = cli::ExactArgs(1);
  list->valid_args_function = completeSessionIDs(ctx);
  list->run = [&ctx](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    // No login check of its own: without one the first service call fails.
    auto client = ctx.APIClient();
    auto id = resolveSessionID(ctx, *client, args[0]);
    if (!id) return Fail(id.error());
    auto ports = client->SessionPorts(*id);
    if (!ports) return Fail(Errorf("get ports: {}", ports.error()));
    printPortsTable(ctx, *ports);
    return {};
  };
  group->AddCommand(std::move(list));
  group->AddCommand(NewPendingCmd("forward <session> [local-port:]remote-port ...",
                                  "Forward one or more pod ports to localhost"));
  group->AddCommand(NewPendingCmd("expose <session> <port>[:<pod-port>] ...", "Expose local services inside the pod"));
  group->AddCommand(NewPendingCmd("auto-forward <session>", "Automatically forward new ports to localhost"));
  return group;
}

}  // namespace tarvale::commands
