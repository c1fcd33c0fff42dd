// `tarvale manifests`: the stack definitions spaces are made from.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/catalogue.h"
#include "apps/cli/commands/listing.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/cli/args.h"

namespace tarvale::commands {

namespace {

// Prints the fields as aligned pairs, then the patch text under its own heading when there is any.
void printManifest(const Context& ctx, const api::Manifest& m) {
  ctx.io.Out() << "\n";
  std::vector<std::pair<std::string, std::string>> kv = {
      {"Name", safe(m.Name)}, {"ID", safe(m.ID)}, {"Stack version", safe(m.StackVersionID)}, {"Patch", patchSummary(ctx, m.Patch)}};
  // Zero minutes or fewer leaves the row out; 45 is shown as "45m".
  if (m.AutoStopMinutes > 0) kv.emplace_back("Auto-stop", fmt::format("{}m", m.AutoStopMinutes));
  kv.emplace_back("Created", timeCell(m.CreatedAt));
  ctx.io.KV(kv);
  // The summary row above is always printed, while this longer block appears only for a non-empty
  // patch text.
  if (std::string patch = patchText(m.Patch); !patch.empty()) {
    ctx.io.Out() << "\n" << ctx.io.Paint(ui::AccentStyle, "Patch") << "\n" << patch << "\n";
  }
  ctx.io.Out() << "\n" << std::flush;
}

Result<void> runManifestsList(const Context& ctx, api::Client& client, bool json) {
  return printListing(ctx, client.ListManifestsFull(), json,
                      {"manifests", "No manifests.", {"NAME", "TEMPLATE VERSION", "PATCH", "ID", "CREATED"}},
                      [&ctx](const api::Manifest& m) -> std::vector<std::string> {
                        return {truncate(m.Name, 28), truncate(m.StackVersionID, 8), patchSummary(ctx, m.Patch),
                                shortID(m.ID), timeCell(m.CreatedAt)};
                      });
}

Result<void> runManifestsGet(const Context& ctx, api::Client& client, const std::string& ref, bool json) {
  auto id = resolveManifestID(client, ref);
  if (!id) return Fail(id.error());
  return printEntry(ctx, client.GetManifest(*id), "manifest", json, printManifest);
}

}  // namespace

std::unique_ptr<cli::Command> NewManifestsCmd(Context& ctx) {
  return newCatalogueGroup(
      ctx, {.name = "manifests",
            .short_help = "Manage manifests",
            .aliases = {"manifest"},
            .list_short = "List manifests",
            .list_example = "  tarvale manifests list",
            .list = runManifestsList,
            .get_short = "Show manifest details",
            .get_example = "  tarvale manifests get backend-dev\n  tarvale manifests get abc12345",
            .get_arg_help = "  <id>  Manifest ID, name, or unique prefix.\n"
                            "        Run 'tarvale manifests list' to see available manifests.",
            .get = runManifestsGet});
}

}  // namespace tarvale::commands
