// `tarvale network-profiles`: egress rules.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/catalogue.h"
#include "apps/cli/commands/json_output.h"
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

}  // namespace

// Describes the list and get commands to newCatalogueGroup. As the callbacks show, a non-null json
// pointer asks for records and a null one for terminal text.
std::unique_ptr<cli::Command> NewNetworkProfilesCmd(Context& ctx) {
  return newCatalogueGroup(
      ctx, {.name = "network-profiles",
            .short_help = "Manage network profiles",
            .aliases = {"netprofiles", "netprofile", "network-profile"},
            .list_short = "List network profiles",
            .list_example = "  tarvale network-profiles list",
            .empty_text = "No network profiles.",
            .headers = {"NAME", "DEFAULT ACTION", "RULES", "DEFAULT", "ID"},
            .rows = [](const Context& ctx, api::Client& client, sdk::Json* json) -> Result<std::vector<std::vector<std::string>>> {
              auto profiles = client.ListNetworkProfiles();
              if (!profiles) return Fail(Errorf("list network profiles: {}", profiles.error()));
              // JSON output carries the complete profiles with their rules, so the cut and painted
              // cells below are not built and an empty list is returned.
              if (json) {
                *json = jsonArray(*profiles);
                return std::vector<std::vector<std::string>>{};
              }
              std::vector<std::vector<std::string>> rows;
              for (const auto& p : *profiles) {
                std::string name = truncate(p.Name, 28);
                // Added after truncate, so a long name cannot push the marker out, and the paint's
                // control characters do not pass through the cleaning that truncate does. The
                // finished cell can therefore be longer than 28 bytes.
                if (p.IsBuiltin) name += ctx.io.Paint(ui::DimStyle, " (builtin)");
                // Five cells in the order of the headers. RULES holds only the number of rules,
                // and DEFAULT stays empty for profiles that are not the default.
                rows.push_back({name, actionTag(ctx, p.DefaultAction), std::to_string(p.Rules.size()),
                                p.IsDefault ? ctx.io.Paint(ui::SuccessStyle, "yes") : "", shortID(p.ID)});
              }
              return rows;
            },
            .get_short = "Show network profile details and rules",
            .get_example = "  tarvale network-profiles get allow-all\n  tarvale network-profiles get abc12345",
            .get_arg_help = "  <id>  Profile ID, name, or unique prefix.\n"
                            "        Run 'tarvale network-profiles list' to see available profiles.",
            .show = [](const Context& ctx, api::Client& client, const std::string& ref, sdk::Json* json) -> Result<void> {
              // Despite its name this yields the whole profile, not just an id, so no second
              // request follows as it does for manifests.
              auto profile = resolveNetProfileID(ctx, client, ref);
              if (!profile) return Fail(profile.error());
              if (json) {
                *json = ToJson(*profile);
                return {};
              }
              printProfile(ctx, *profile);
              return {};
            }});
}

}  // namespace tarvale::commands
