// `tarvale manifests`: the stack definitions spaces are made from.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/catalogue.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/cli/args.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewManifestsCmd(config::Config& cfg) {
  using Args = std::vector<std::string>;
  auto group = newCommand("manifests", "Manage manifests");
  group->aliases = {"manifest"};

  auto list = newCommand("list", "List manifests", "  tarvale manifests list");
  list->run = [&cfg](cli::Command&, const Args&) -> Result<void> {
    auto client = loggedInClient(cfg);
    if (!client) return Fail(client.error());
    auto manifests = (*client)->ListManifestsFull();
    if (!manifests) return Fail(Errorf("list manifests: {}", manifests.error()));
    if (manifests->empty()) {
      ui::EmptyMsg("No manifests.");
      return {};
    }
    auto table = ui::NewTable({"NAME", "TEMPLATE VERSION", "PATCH", "ID", "CREATED"});
    for (const auto& m : *manifests) {
      table.AddRow({truncate(m.Name, 28), truncate(m.StackVersionID, 8), patchSummary(m.Patch), shortID(m.ID),
                    timeCell(m.CreatedAt)});
    }
    ui::PrintTable(table);
    return {};
  };
  group->AddCommand(std::move(list));

  auto get = newCommand("get <id>", "Show manifest details",
                          "  tarvale manifests get backend-dev\n  tarvale manifests get abc12345");
  get->args = cli::RequireArg("id",
                              "  <id>  Manifest ID, name, or unique prefix.\n"
                              "        Run 'tarvale manifests list' to see available manifests.");
  get->run = [&cfg](cli::Command&, const Args& args) -> Result<void> {
    auto client = loggedInClient(cfg);
    if (!client) return Fail(client.error());
    auto id = resolveManifestID(**client, args[0]);
    if (!id) return Fail(id.error());
    auto m = (*client)->GetManifest(*id);
    if (!m) return Fail(Errorf("get manifest: {}", m.error()));
    ui::Out() << "\n";
    std::vector<std::pair<std::string, std::string>> kv = {
        {"Name", m->Name}, {"ID", m->ID}, {"Stack version", m->StackVersionID}, {"Patch", patchSummary(m->Patch)}};
    if (m->AutoStopMinutes > 0) kv.emplace_back("Auto-stop", fmt::format("{}m", m->AutoStopMinutes));
    kv.emplace_back("Created", timeCell(m->CreatedAt));
    ui::KV(kv);
    if (std::string patch = patchText(m->Patch); !patch.empty()) {
      ui::Out() << "\n" << ui::AccentStyle.Render("Patch") << "\n" << patch << "\n";
    }
    ui::Out() << "\n" << std::flush;
    return {};
  };
  group->AddCommand(std::move(get));
  return group;
}

}  // namespace tarvale::commands
