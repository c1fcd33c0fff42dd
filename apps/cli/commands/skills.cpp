// `tarvale skills`: named content given to agents.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/catalogue.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/cli/args.h"

namespace tarvale::commands {
namespace {

std::string enabledCell(const Context& ctx, bool enabled) {
  return enabled ? ctx.io.Paint(ui::SuccessStyle, "yes") : ctx.io.Paint(ui::ErrorStyle, "no");
}

void printSkill(const Context& ctx, const api::Skill& s) {
  ctx.io.Out() << "\n";
  std::vector<std::pair<std::string, std::string>> kv = {{"Name", s.Name}, {"ID", s.ID}};
  if (!s.Description.empty()) kv.emplace_back("Description", s.Description);
  kv.emplace_back("Enabled", enabledCell(ctx, s.IsEnabled));
  kv.emplace_back("Created", timeCell(s.CreatedAt));
  ctx.io.KV(kv);
  if (!s.Content.empty()) {
    ctx.io.Out() << "\n";
    ctx.io.Section("Content");
    ctx.io.Out() << ctx.io.Paint(ui::DimStyle, s.Content) << "\n";
  }
  ctx.io.Out() << "\n" << std::flush;
}

}  // namespace

std::unique_ptr<cli::Command> NewSkillsCmd(Context& ctx) {
  using Args = std::vector<std::string>;
  auto group = newCommand("skills", "Manage agent skills");
  group->aliases = {"skill"};

  auto list = newCommand("list", "List agent skills", "  tarvale skills list");
  list->run = [&ctx](cli::Command&, const Args&) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    auto skills = (*client)->ListSkills();
    if (!skills) return Fail(Errorf("list skills: {}", skills.error()));
    if (skills->empty()) {
      ctx.io.EmptyMsg("No skills.");
      return {};
    }
    auto table = ui::NewTable({"NAME", "ENABLED", "ID", "CREATED"});
    for (const auto& s : *skills) {
      table.AddRow({truncate(s.Name, 28), enabledCell(ctx, s.IsEnabled), shortID(s.ID), timeCell(s.CreatedAt)});
    }
    ctx.io.PrintTable(table);
    return {};
  };
  group->AddCommand(std::move(list));

  auto get = newCommand("get <id>", "Show skill details and content", "  tarvale skills get my-skill");
  get->args = cli::RequireArg("id",
                              "  <id>  Skill ID, name, or unique prefix.\n"
                              "        Run 'tarvale skills list' to see available skills.");
  get->run = [&ctx](cli::Command&, const Args& args) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    auto id = resolveSkillID(**client, args[0]);
    if (!id) return Fail(id.error());
    auto skill = (*client)->GetSkill(*id);
    if (!skill) return Fail(Errorf("get skill: {}", skill.error()));
    printSkill(ctx, *skill);
    return {};
  };
  group->AddCommand(std::move(get));
  return group;
}

}  // namespace tarvale::commands
