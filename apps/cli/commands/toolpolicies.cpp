// `tarvale tool-policies`: which agent tools may run.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/catalogue.h"
#include "apps/cli/commands/listing.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"

namespace tarvale::commands {
namespace {

// Reached only for text output; the JSON form of `get` returns before it.
void printPolicy(const Context& ctx, const sdk::ToolPolicy& p) {
  ctx.io.Out() << "\n";
  ctx.io.KV({{"Name", safe(p.Name)}, {"ID", safe(p.ID)}, {"Created", timeCell(p.CreatedAt)}});
  // Without rules the message takes the place of an empty table, because no rules means that
  // nothing is restricted.
  if (p.Rules.empty()) {
    ctx.io.Out() << "\n" << ctx.io.Paint(ui::DimStyle, "  No rules — all tool invocations are allowed.") << "\n\n" << std::flush;
    return;
  }
  ctx.io.Out() << "\n";
  ctx.io.Section("Rules");
  auto table = ui::NewTable({"NAME", "TOOL", "MODE", "PATTERN"});
  for (const auto& r : p.Rules) {
    // The parts become one cell, so "git" and "push" show as "git push".
    std::string pattern = safe(Join(r.Pattern, " "));
    // Tested on the joined text, so an empty list and a list holding one empty string both show
    // "(any)". The styling is added after safe() has run and does not pass through it.
    if (pattern.empty()) pattern = ctx.io.Paint(ui::DimStyle, "(any)");
    table.AddRow({truncate(r.Name, 22), truncate(r.Tool, 12), toolModeTag(ctx, r.Mode), pattern});
  }
  ctx.io.PrintTable(table);
}

Result<void> runToolPoliciesList(const Context& ctx, api::Client& client, bool json) {
  return printListing(ctx, client.ListToolPolicies(), json,
                      {"tool policies", "No tool policies.", {"NAME", "RULES", "ID", "CREATED"}},
                      [](const sdk::ToolPolicy& p) -> std::vector<std::string> {
                        return {truncate(p.Name, 28), std::to_string(p.Rules.size()), shortID(p.ID),
                                timeCell(p.CreatedAt)};
                      });
}

Result<void> runToolPoliciesGet(const Context& ctx, api::Client& client, const std::string& ref, bool json) {
  auto id = resolveToolPolicyID(client, ref);
  if (!id) return Fail(id.error());
  return printEntry(ctx, client.GetToolPolicy(*id), "tool policy", json, printPolicy);
}

}  // namespace

std::unique_ptr<cli::Command> NewToolPoliciesCmd(Context& ctx) {
  return newCatalogueGroup(
      ctx, {.name = "tool-policies",
            .short_help = "Manage tool policies",
            .aliases = {"toolpolicies", "toolpolicy", "tool-policy"},
            .list_short = "List tool policies",
            .list_example = "  tarvale tool-policies list",
            .list = runToolPoliciesList,
            .get_short = "Show tool policy and its rules",
            .get_example = "  tarvale tool-policies get my-policy",
            .get_arg_help = "  <id>  Policy ID, name, or unique prefix.\n"
                            "        Run 'tarvale tool-policies list' to see available policies.",
            .get = runToolPoliciesGet});
}

}  // namespace tarvale::commands
