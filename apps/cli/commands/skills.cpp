// `tarvale skills`: named content given to agents.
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

// The word carries the meaning as well as the colour, so the cell still reads without colour.
std::string enabledCell(const Context& ctx, bool enabled) {
  return enabled ? ctx.io.Paint(ui::SuccessStyle, "yes") : ctx.io.Paint(ui::ErrorStyle, "no");
}

// The text form of `skills get`, handed to printEntry. Rows appear in the order they are added; an
// empty description or empty content is left out altogether.
void printSkill(const Context& ctx, const api::Skill& s) {
  ctx.io.Out() << "\n";
  std::vector<std::pair<std::string, std::string>> kv = {{"Name", safe(s.Name)}, {"ID", safe(s.ID)}};
  if (!s.Description.empty()) kv.emplace_back("Description", safe(s.Description));
  kv.emplace_back("Enabled", enabledCell(ctx, s.IsEnabled));
  kv.emplace_back("Created", timeCell(s.CreatedAt));
  ctx.io.KV(kv);
  if (!s.Content.empty()) {
    ctx.io.Out() << "\n";
    ctx.io.Section("Content");
    // Control characters are dealt with before painting, so that the filter does not touch the
    // styling Paint adds.
    ctx.io.Out() << ctx.io.Paint(ui::DimStyle, SanitizeControls(s.Content, Controls::kText)) << "\n";
  }
  ctx.io.Out() << "\n" << std::flush;
}

// The result of ListSkills goes to printListing unopened, a failure included. The four cells must
// keep the order of the headings.
Result<void> runSkillsList(const Context& ctx, api::Client& client, bool json) {
  return printListing(ctx, client.ListSkills(), json, {"skills", "No skills.", {"NAME", "ENABLED", "ID", "CREATED"}},
                      [&ctx](const api::Skill& s) -> std::vector<std::string> {
                        return {truncate(s.Name, 28), enabledCell(ctx, s.IsEnabled), shortID(s.ID),
                                timeCell(s.CreatedAt)};
                      });
}

// Two steps: the typed reference becomes an id first, and a failure there ends the command before
// the skill is fetched.
Result<void> runSkillsGet(const Context& ctx, api::Client& client, const std::string& ref, bool json) {
  auto id = resolveSkillID(client, ref);
  if (!id) return Fail(id.error());
  return printEntry(ctx, client.GetSkill(*id), "skill", json, printSkill);
}

}  // namespace

// Both handlers receive a client as a parameter, so neither logs in itself.
std::unique_ptr<cli::Command> NewSkillsCmd(Context& ctx) {
  return newCatalogueGroup(
      ctx, {.name = "skills",
            .short_help = "Manage agent skills",
            .aliases = {"skill"},
            .list_short = "List agent skills",
            .list_example = "  tarvale skills list",
            .list = runSkillsList,
            .get_short = "Show skill details and content",
            .get_example = "  tarvale skills get my-skill",
            .get_arg_help = "  <id>  Skill ID, name, or unique prefix.\n"
                            "        Run 'tarvale skills list' to see available skills.",
            .get = runSkillsGet});
}

}  // namespace tarvale::commands
