// `tarvale tool-policies`: which agent tools may run.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/catalogue.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"

namespace tarvale::commands {
namespace {

void printPolicy(const Context& ctx, const sdk::ToolPolicy& p) {
  ctx.io.Out() << "\n";
  ctx.io.KV({{"Name", p.Name}, {"ID", p.ID}, {"Created", timeCell(p.CreatedAt)}});
  if (p.Rules.empty()) {
    ctx.io.Out() << "\n" << ctx.io.Paint(ui::DimStyle, "  No rules — all tool invocations are allowed.") << "\n\n" << std::flush;
    return;
  }
  ctx.io.Out() << "\n";
  ctx.io.Section("Rules");
  auto table = ui::NewTable({"NAME", "TOOL", "MODE", "PATTERN"});
  for (const auto& r : p.Rules) {
    std::string pattern = Join(r.Pattern, " ");
    if (pattern.empty()) pattern = ctx.io.Paint(ui::DimStyle, "(any)");
    table.AddRow({truncate(r.Name, 22), truncate(r.Tool, 12), toolModeTag(ctx, r.Mode), pattern});
  }
  ctx.io.PrintTable(table);
}

}  // namespace

std::unique_ptr<cli::Command> NewToolPoliciesCmd(Context& ctx) {
  using Args = std::vector<std::string>;
  auto group = newCommand("tool-policies", "Manage tool policies");
  group->aliases = {"toolpolicies", "toolpolicy", "tool-policy"};

  auto list = newCommand("list", "List tool policies", "  tarvale tool-policies list");
  list->run = [&ctx](cli::Command&, const Args&) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    auto policies = (*client)->ListToolPolicies();
    if (!policies) return Fail(Errorf("list tool policies: {}", policies.error()));
    if (policies->empty()) {
      ctx.io.EmptyMsg("No tool policies.");
      return {};
    }
    auto table = ui::NewTable({"NAME", "RULES", "ID", "CREATED"});
    for (const auto& p : *policies) {
      table.AddRow({truncate(p.Name, 28), std::to_string(p.Rules.size()), shortID(p.ID), timeCell(p.CreatedAt)});
    }
    ctx.io.PrintTable(table);
    return {};
  };
  group->AddCommand(std::move(list));

  auto get = newCommand("get <id>", "Show tool policy and its rules", "  tarvale tool-policies get my-policy");
  get->args = cli::RequireArg("id",
                              "  <id>  Policy ID, name, or unique prefix.\n"
                              "        Run 'tarvale tool-policies list' to see available policies.");
  get->run = [&ctx](cli::Command&, const Args& args) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    auto id = resolveToolPolicyID(**client, args[0]);
    if (!id) return Fail(id.error());
    auto policy = (*client)->GetToolPolicy(*id);
    if (!policy) return Fail(Errorf("get tool policy: {}", policy.error()));
    printPolicy(ctx, *policy);
    return {};
  };
  group->AddCommand(std::move(get));
  return group;
}

}  // namespace tarvale::commands
