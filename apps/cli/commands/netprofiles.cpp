// `tarvale network-profiles`: egress rules.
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

// Prints the profile's fields and then its rules as a table, or a short note when it has none.
void printProfile(const Context& ctx, const api::NetworkProfile& p) {
  ctx.io.Out() << "\n";
  std::vector<std::pair<std::string, std::string>> kv = {{"Name", safe(p.Name)}, {"ID", safe(p.ID)}};
  if (!p.Description.empty()) kv.emplace_back("Description", safe(p.Description));
  kv.emplace_back("Default action", actionTag(ctx, p.DefaultAction));
  // The row appears only when at least one flag is set; a profile with both shows them side by
  // side, two spaces apart.
  if (p.IsDefault || p.IsBuiltin) {
    std::vector<std::string> flags;
    if (p.IsDefault) flags.push_back(ctx.io.Paint(ui::SuccessStyle, "default"));
    if (p.IsBuiltin) flags.push_back(ctx.io.Paint(ui::DimStyle, "builtin"));
    kv.emplace_back("Flags", Join(flags, "  "));
  }
  kv.emplace_back("Created", timeCell(p.CreatedAt));
  ctx.io.KV(kv);
  // Returns early so that no heading or empty table follows the note.
  if (p.Rules.empty()) {
    ctx.io.Out() << "\n" << ctx.io.Paint(ui::DimStyle, "  No rules defined.") << "\n\n" << std::flush;
    return;
  }
  ctx.io.Out() << "\n";
  ctx.io.Section("Rules");
  auto table = ui::NewTable({"ACTION", "PROTO", "PORT", "DOMAINS"});
  for (const auto& r : p.Rules) {
    // Port 0 is shown as "-", while 443 is shown as "443". The domains are joined first and
    // cleaned as one string, so a rule without domains gives an empty cell.
    table.AddRow({actionTag(ctx, r.Action), safe(r.Protocol), r.Port == 0 ? "-" : std::to_string(r.Port), safe(Join(r.Domains, ", "))});
  }
  ctx.io.PrintTable(table);
}

Result<void> runNetworkProfilesList(const Context& ctx, api::Client& client, bool json) {
  return printListing(ctx, client.ListNetworkProfiles(), json,
                      {"network profiles",
                       "No network profiles.",
                       {"NAME", "DEFAULT ACTION", "RULES", "DEFAULT", "ID"}},
                      [&ctx](const api::NetworkProfile& p) -> std::vector<std::string> {
                        std::string name = truncate(p.Name, 28);
                        if (p.IsBuiltin) name += ctx.io.Paint(ui::DimStyle, " (builtin)");
                        return {name, actionTag(ctx, p.DefaultAction), std::to_string(p.Rules.size()),
                                p.IsDefault ? ctx.io.Paint(ui::SuccessStyle, "yes") : "", shortID(p.ID)};
                      });
}

Result<void> runNetworkProfilesGet(const Context& ctx, api::Client& client, const std::string& ref, bool json) {
  auto profile = resolveNetProfileID(ctx, client, ref);
  if (!profile) return Fail(profile.error());
  printEntry(ctx, *profile, json, printProfile);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewNetworkProfilesCmd(Context& ctx) {
  return newCatalogueGroup(
      ctx, {.name = "network-profiles",
            .short_help = "Manage network profiles",
            .aliases = {"netprofiles", "netprofile", "network-profile"},
            .list_short = "List network profiles",
            .list_example = "  tarvale network-profiles list",
            .list = runNetworkProfilesList,
            .get_short = "Show network profile details and rules",
            .get_example = "  tarvale network-profiles get allow-all\n  tarvale network-profiles get abc12345",
            .get_arg_help = "  <id>  Profile ID, name, or unique prefix.\n"
                            "        Run 'tarvale network-profiles list' to see available profiles.",
            .get = runNetworkProfilesGet});
}

}  // namespace tarvale::commands
