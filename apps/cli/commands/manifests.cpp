// `tarvale manifests`: the stack definitions spaces are made from.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/catalogue.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/cli/args.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewManifestsCmd(Context& ctx) {
  using Args = std::vector<std::string>;
  auto group = newCommand("manifests", "Manage manifests");
  group->aliases = {"manifest"};

  auto list = newCommand("list", "List manifests", "  tarvale manifests list");
  list->run = [&ctx](cli::Command&, const Args&) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    auto manifests = (*client)->ListManifestsFull();
    if (!manifests) return Fail(Errorf("list manifests: {}", manifests.error()));
    if (manifests->empty()) {
      ctx.io.EmptyMsg("No manifests.");
      return {};
    }
    auto table = ui::NewTable({"NAME", "TEMPLATE VERSION", "PATCH", "ID", "CREATED"});
    for (const auto& m : *manifests) {
      table.AddRow({truncate(m.Name, 28), truncate(m.StackVersionID, 8), patchSummary(ctx, m.Patch), shortID(m.ID),
                    timeCell(m.CreatedAt)});
    }
    ctx.io.PrintTable(table);
    return {};
  };
  group->AddCommand(std::move(list));

  auto get = newCommand("get <id>", "Show manifest details",
                          "  tarvale manifests get backend-dev\n  tarvale manifests get abc12345");
  get->args = cli::RequireArg("id",
                              "  <id>  Manifest ID, name, or unique prefix.\n"
                              "        Run 'tarvale manifests list' to see available manifests.");
  get->run = [&ctx](cli::Command&, const Args& args) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    auto id = resolveManifestID(**client, args[0]);
    if (!id) return Fail(id.error());
    auto m = (*client)->GetManifest(*id);
    if (!m) return Fail(Errorf("get manifest: {}", m.error()));
    ctx.io.Out() << "\n";
    std::vector<std::pair<std::string, std::string>> kv = {
        {"Name", m->Name}, {"ID", m->ID}, {"Stack version", m->StackVersionID}, {"Patch", patchSummary(ctx, m->Patch)}};
    if (m->AutoStopMinutes > 0) kv.emplace_back("Auto-stop", fmt::format("{}m", m->AutoStopMinutes));
    kv.emplace_back("Created", timeCell(m->CreatedAt));
    ctx.io.KV(kv);
    if (std::string patch = patchText(m->Patch); !patch.empty()) {
      ctx.io.Out() << "\n" << ctx.io.Paint(ui::AccentStyle, "Patch") << "\n" << patch << "\n";
    }
    ctx.io.Out() << "\n" << std::flush;
    return {};
  };
  group->AddCommand(std::move(get));
  return group;
}

}  // namespace tarvale::commands
