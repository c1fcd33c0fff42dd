// `tarvale network-profiles`: egress rules.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/catalogue.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"

namespace tarvale::commands {
namespace {

void printProfile(const api::NetworkProfile& p) {
  ui::Out() << "\n";
  std::vector<std::pair<std::string, std::string>> kv = {{"Name", p.Name}, {"ID", p.ID}};
  if (!p.Description.empty()) kv.emplace_back("Description", p.Description);
  kv.emplace_back("Default action", actionTag(p.DefaultAction));
  if (p.IsDefault || p.IsBuiltin) {
    std::vector<std::string> flags;
    if (p.IsDefault) flags.push_back(ui::SuccessStyle.Render("default"));
    if (p.IsBuiltin) flags.push_back(ui::DimStyle.Render("builtin"));
    kv.emplace_back("Flags", Join(flags, "  "));
  }
  kv.emplace_back("Created", timeCell(p.CreatedAt));
  ui::KV(kv);
  if (p.Rules.empty()) {
    ui::Out() << "\n" << ui::DimStyle.Render("  No rules defined.") << "\n\n" << std::flush;
    return;
  }
  ui::Out() << "\n";
  ui::Section("Rules");
  auto table = ui::NewTable({"ACTION", "PROTO", "PORT", "DOMAINS"});
  for (const auto& r : p.Rules) {
    table.AddRow({actionTag(r.Action), r.Protocol, r.Port == 0 ? "-" : std::to_string(r.Port), Join(r.Domains, ", ")});
  }
  ui::PrintTable(table);
}

}  // namespace

std::unique_ptr<cli::Command> NewNetworkProfilesCmd(config::Config& cfg) {
  using Args = std::vector<std::string>;
  auto group = newCommand("network-profiles", "Manage network profiles");
  group->aliases = {"netprofiles", "netprofile", "network-profile"};

  auto list = newCommand("list", "List network profiles", "  tarvale network-profiles list");
  list->run = [&cfg](cli::Command&, const Args&) -> Result<void> {
    auto client = loggedInClient(cfg);
    if (!client) return Fail(client.error());
    auto profiles = (*client)->ListNetworkProfiles();
    if (!profiles) return Fail(Errorf("list network profiles: {}", profiles.error()));
    if (profiles->empty()) {
      ui::EmptyMsg("No network profiles.");
      return {};
    }
    auto table = ui::NewTable({"NAME", "DEFAULT ACTION", "RULES", "DEFAULT", "ID"});
    for (const auto& p : *profiles) {
      std::string name = truncate(p.Name, 28);
      if (p.IsBuiltin) name += ui::DimStyle.Render(" (builtin)");
      table.AddRow({name, actionTag(p.DefaultAction), std::to_string(p.Rules.size()),
                    p.IsDefault ? ui::SuccessStyle.Render("yes") : "", shortID(p.ID)});
    }
    ui::PrintTable(table);
    return {};
  };
  group->AddCommand(std::move(list));

  auto get = newCommand("get <id>", "Show network profile details and rules",
                          "  tarvale network-profiles get allow-all\n  tarvale network-profiles get abc12345");
  get->args = cli::RequireArg("id",
                              "  <id>  Profile ID, name, or unique prefix.\n"
                              "        Run 'tarvale network-profiles list' to see available profiles.");
  get->run = [&cfg](cli::Command&, const Args& args) -> Result<void> {
    auto client = loggedInClient(cfg);
    if (!client) return Fail(client.error());
    auto profile = resolveNetProfileID(**client, args[0]);
    if (!profile) return Fail(profile.error());
    printProfile(*profile);
    return {};
  };
  group->AddCommand(std::move(get));
  return group;
}

}  // namespace tarvale::commands
