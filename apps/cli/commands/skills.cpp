// `tarvale skills`: named content given to agents.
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

// Returns text that is already painted, for use both as a table cell in the list and as a value in
// printSkill.
std::string enabledCell(const Context& ctx, bool enabled) {
  return enabled ? ctx.io.Paint(ui::SuccessStyle, "yes") : ctx.io.Paint(ui::ErrorStyle, "no");
}

void printSkill(const Context& ctx, const api::Skill& s) {
  ctx.io.Out() << "\n";
  std::vector<std::pair<std::string, std::string>> kv = {{"Name", safe(s.Name)}, {"ID", safe(s.ID)}};
  // The description row and the content section are left out when empty, so that no bare label is
  // printed.
  if (!s.Description.empty()) kv.emplace_back("Description", safe(s.Description));
  kv.emplace_back("Enabled", enabledCell(ctx, s.IsEnabled));
  kv.emplace_back("Created", timeCell(s.CreatedAt));
  ctx.io.KV(kv);
  if (!s.Content.empty()) {
    ctx.io.Out() << "\n";
    ctx.io.Section("Content");
    // The content is sanitized before it is painted; the other way round, the styling added by
    // Paint would go through the sanitizer too.
    ctx.io.Out() << ctx.io.Paint(ui::DimStyle, SanitizeControls(s.Content, Controls::kText)) << "\n";
  }
  ctx.io.Out() << "\n" << std::flush;
}

}  // namespace

std::unique_ptr<cli::Command> NewSkillsCmd(Context& ctx) {
  // The group supplies the commands, and this supplies what is particular to skills: the texts and
  // two callbacks. `rows` must give its cells in the order of `headers`, four to a row.
  return newCatalogueGroup(
      ctx, {.name = "skills",
            .short_help = "Manage agent skills",
            .aliases = {"skill"},
            .list_short = "List agent skills",
            .list_example = "  tarvale skills list",
            .empty_text = "No skills.",
            .headers = {"NAME", "ENABLED", "ID", "CREATED"},
            .rows = [](const Context& ctx, api::Client& client, sdk::Json* json) -> Result<std::vector<std::vector<std::string>>> {
              auto skills = client.ListSkills();
              if (!skills) return Fail(Errorf("list skills: {}", skills.error()));
              // A non-null pointer means JSON was asked for: the callback fills it and returns no
              // rows. `show` below follows the same convention and then prints nothing itself.
              if (json) {
                *json = jsonArray(*skills);
                return std::vector<std::vector<std::string>>{};
              }
              std::vector<std::vector<std::string>> rows;
              for (const auto& s : *skills) {
                // The list shortens the name and the id to keep the table narrow; printSkill shows
                // both without shortening.
                rows.push_back({truncate(s.Name, 28), enabledCell(ctx, s.IsEnabled), shortID(s.ID), timeCell(s.CreatedAt)});
              }
              return rows;
            },
            .get_short = "Show skill details and content",
            .get_example = "  tarvale skills get my-skill",
            .get_arg_help = "  <id>  Skill ID, name, or unique prefix.\n"
                            "        Run 'tarvale skills list' to see available skills.",
            .show = [](const Context& ctx, api::Client& client, const std::string& ref, sdk::Json* json) -> Result<void> {
              // The reference may be an id, a name or a prefix, so it is turned into an id before
              // the skill is fetched.
              auto id = resolveSkillID(client, ref);
              if (!id) return Fail(id.error());
              auto skill = client.GetSkill(*id);
              if (!skill) return Fail(Errorf("get skill: {}", skill.error()));
              if (json) {
                *json = ToJson(*skill);
                return {};
              }
              printSkill(ctx, *skill);
              return {};
            }});
}

}  // namespace tarvale::commands
