// Members, invitations and API keys of the active organisation.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/json_output.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/orgs.h"
#include "apps/cli/ui/output.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"

namespace tarvale::commands {
namespace {

using Args = std::vector<std::string>;

// Exact match first, then an id prefix of at least min_prefix characters.
template <typename T, typename Exact, typename ID>
const T* resolve(const std::vector<T>& items, const std::string& text, size_t min_prefix, Exact exact, ID id) {
  for (const auto& item : items) {
    if (exact(item)) return &item;
  }
  if (text.size() < min_prefix) return nullptr;
  for (const auto& item : items) {
    if (HasPrefix(id(item), text)) return &item;
  }
  return nullptr;
}

Result<std::string> resolveMember(api::Client& c, const std::string& org, const std::string& text) {
  auto members = c.ListMembers(org);
  if (!members) return Fail(Errorf("list members: {}", members.error()));
  auto* m = resolve(
      *members, text, 0, [&](const api::Member& m) { return m.Email == text || m.UserID == text; },
      [](const api::Member& m) { return m.UserID; });
  if (!m) return Fail(Errorf("no member found matching {}", Quote(text)));
  return m->UserID;
}

Result<std::string> resolveInvitation(api::Client& c, const std::string& org, const std::string& text) {
  auto invitations = c.ListInvitations(org);
  if (!invitations) return Fail(Errorf("list invitations: {}", invitations.error()));
  auto id = [](const sdk::Invitation& i) { return i.ID; };
  auto* i = resolve(*invitations, text, 4, [&](const sdk::Invitation& i) { return i.ID == text; }, id);
  if (!i) return Fail(Errorf("no invitation found matching {}", Quote(text)));
  return i->ID;
}

Result<std::string> resolveAPIKey(api::Client& c, const std::string& org, const std::string& text) {
  auto keys = c.ListAPIKeys(org);
  if (!keys) return Fail(Errorf("list api keys: {}", keys.error()));
  auto id = [](const sdk::APIKeyMeta& k) { return k.ID; };
  auto* k = resolve(*keys, text, 4, [&](const sdk::APIKeyMeta& k) { return k.ID == text; }, id);
  if (!k) return Fail(Errorf("no api key found matching {}", Quote(text)));
  return k->ID;
}

Result<void> checkGrantableRole(const std::string& role) {
  if (role != "admin" && role != "member") return Fail("--role must be admin or member");
  return {};
}

// Prints a one-time secret or link on standard output, set apart by blank lines.
void showBlock(const Context& ctx, const std::string& text) { ctx.io.Out() << "\n  " << safe(text) << "\n\n" << std::flush; }
}  // namespace

std::unique_ptr<cli::Command> NewMemberCmd(Context& ctx) {
  auto group = std::make_unique<cli::Command>("member", "Manage members of the active org");
  group->aliases = {"members"};

  auto list = newCommandWithArgs("list", "List members of the active org", cli::ArbitraryArgs());
  auto list_json = addJSONFlag(*list);
  list->run = [&ctx, list_json](cli::Command&, const Args&) -> Result<void> {
    auto s = activeOrg(ctx);
    if (!s) return Fail(s.error());
    auto members = s->client->ListMembers(s->org);
    if (!members) return Fail(Errorf("list members: {}", members.error()));
    if (*list_json) {
      printJSON(ctx, jsonArray(*members));
      return {};
    }
    if (members->empty()) {
      ctx.io.EmptyMsg("No members.");
      return {};
    }
    auto table = ui::NewTable({"EMAIL", "NAME", "ROLE", "USER ID"});
    for (const auto& m : *members) table.AddRow({safe(m.Email), orDash(m.Name), safe(m.Role), shortID(m.UserID)});
    ctx.io.PrintTable(table);
    return {};
  };
  group->AddCommand(std::move(list));

  auto role = newCommandWithArgs("role <email-or-user-id> <role>", "Change a member's role (owner only)", cli::ExactArgs(2));
  role->example = "  tarvale member role ada@example.com admin";
  role->run = [&ctx](cli::Command&, const Args& args) -> Result<void> {
    auto s = activeOrg(ctx);
    if (!s) return Fail(s.error());
    if (!sdk::IsValidRole(args[1])) return Fail("role must be one of owner|admin|member");
    auto user = resolveMember(*s->client, s->org, args[0]);
    if (!user) return Fail(user.error());
    if (auto r = s->client->ChangeMemberRole(s->org, *user, args[1]); !r) {
      return Fail(Errorf("change role: {}", r.error()));
    }
    ctx.io.Success(fmt::format("Set {} → {}.", args[0], args[1]));
    return {};
  };
  group->AddCommand(std::move(role));

  auto remove = newCommandWithArgs("remove <email-or-user-id>", "Remove a member from the active org (admin or owner)",
                       cli::RequireArg("user", "  <email-or-user-id>  Member to remove."));
  remove->run = [&ctx](cli::Command&, const Args& args) -> Result<void> {
    auto s = activeOrg(ctx);
    if (!s) return Fail(s.error());
    auto user = resolveMember(*s->client, s->org, args[0]);
    if (!user) return Fail(user.error());
    if (auto r = s->client->RemoveMember(s->org, *user); !r) return Fail(Errorf("remove member: {}", r.error()));
    ctx.io.Success(fmt::format("Removed {}. Their sessions and personal data in this org are being cleaned up.", args[0]));
    return {};
  };
  group->AddCommand(std::move(remove));

  auto confirm = std::make_shared<bool>(false);
  auto leave = newCommandWithArgs("leave", "Leave the active org (subject to the last-owner rule)", cli::ArbitraryArgs());
  leave->Flags().Bool(confirm.get(), "confirm", "", false, "Confirm intention to leave");
  leave->run = [&ctx, confirm](cli::Command&, const Args&) -> Result<void> {
    auto s = activeOrg(ctx);
    if (!s) return Fail(s.error());
    if (!*confirm) return Fail("pass --confirm to leave the active org");
    if (!ctx.cfg.User || ctx.cfg.User->ID.empty()) {
      return Fail("could not determine your user id; run 'tarvale login' again");
    }
    if (auto r = s->client->RemoveMember(s->org, ctx.cfg.User->ID); !r) return Fail(Errorf("leave org: {}", r.error()));
    clearOrgCredentials(ctx.cfg);
    (void)config::Save(ctx.cfg);  // membership is gone either way; a stale file only means logging in again
    ctx.io.Warn("Left the org. Local credentials cleared.");
    return {};
  };
  group->AddCommand(std::move(leave));
  return group;
}

std::unique_ptr<cli::Command> NewInviteCmd(Context& ctx) {
  auto group = std::make_unique<cli::Command>("invite", "Manage invitations for the active org");
  group->aliases = {"invites", "invitation", "invitations"};

  struct CreateFlags {
    std::string role, email;
  };
  auto flags = std::make_shared<CreateFlags>();
  auto create = newCommandWithArgs("create", "Generate a single-use invitation link (admin or owner)", cli::ArbitraryArgs());
  create->example = "  tarvale invite create --role=member --email=ada@example.com";
  create->Flags().String(&flags->role, "role", "", "member", "Role to grant on accept (admin or member)");
  create->Flags().String(&flags->email, "email", "", "", "Optional email hint (advisory only, never enforced)");
  create->run = [&ctx, flags](cli::Command&, const Args&) -> Result<void> {
    auto s = activeOrg(ctx);
    if (!s) return Fail(s.error());
    if (auto r = checkGrantableRole(flags->role); !r) return r;
    auto inv = s->client->CreateInvitation(s->org, flags->role, flags->email);
    if (!inv) return Fail(Errorf("create invitation: {}", inv.error()));
    ctx.io.Success("Invitation created. Share this link (valid 7 days, single-use):");
    showBlock(ctx, inv->AcceptURL);
    return {};
  };
  group->AddCommand(std::move(create));

  auto list = newCommandWithArgs("list", "List active invitations for the active org", cli::ArbitraryArgs());
  auto list_json = addJSONFlag(*list);
  list->run = [&ctx, list_json](cli::Command&, const Args&) -> Result<void> {
    auto s = activeOrg(ctx);
    if (!s) return Fail(s.error());
    auto invitations = s->client->ListInvitations(s->org);
    if (!invitations) return Fail(Errorf("list invitations: {}", invitations.error()));
    if (*list_json) {
      printJSON(ctx, jsonArray(*invitations));
      return {};
    }
    if (invitations->empty()) {
      ctx.io.EmptyMsg("No active invitations.");
      return {};
    }
    auto table = ui::NewTable({"ID", "ROLE", "EMAIL HINT", "EXPIRES", "CREATED"});
    for (const auto& i : *invitations) {
      table.AddRow({shortID(i.ID), safe(i.Role), orDash(i.TargetEmailHint), timeCell(i.ExpiresAt), timeCell(i.CreatedAt)});
    }
    ctx.io.PrintTable(table);
    return {};
  };
  group->AddCommand(std::move(list));

  auto revoke = newCommandWithArgs(
      "revoke <invitation-id>", "Revoke an active invitation by its id (or 8-char prefix)",
      cli::RequireArg("invitation-id", "  <invitation-id>  Invitation id or prefix. Run 'tarvale invite list' to see ids."));
  revoke->run = [&ctx](cli::Command&, const Args& args) -> Result<void> {
    auto s = activeOrg(ctx);
    if (!s) return Fail(s.error());
    auto id = resolveInvitation(*s->client, s->org, args[0]);
    if (!id) return Fail(id.error());
    if (auto r = s->client->RevokeInvitation(s->org, *id); !r) {
      return Fail(Errorf("revoke invitation: {}", r.error()));
    }
    ctx.io.Success("Revoked.");
    return {};
  };
  group->AddCommand(std::move(revoke));
  return group;
}

std::unique_ptr<cli::Command> NewAPIKeyCmd(Context& ctx) {
  auto group = std::make_unique<cli::Command>("api-key", "Manage org-scoped API keys");
  group->aliases = {"api-keys", "apikey"};

  auto role = std::make_shared<std::string>();
  auto create = newCommandWithArgs("create <name>", "Create an org-scoped API key (admin or owner)",
                       cli::RequireArg("name", "  <name>  Human-readable name (e.g. \"ci-deploy\")."));
  create->example = "  tarvale api-key create ci-deploy --role=member";
  create->Flags().String(role.get(), "role", "", "member", "Permission role embedded in the key (admin or member)");
  create->run = [&ctx, role](cli::Command&, const Args& args) -> Result<void> {
    auto s = activeOrg(ctx);
    if (!s) return Fail(s.error());
    if (auto r = checkGrantableRole(*role); !r) return r;
    auto key = s->client->CreateAPIKey(s->org, args[0], *role);
    if (!key) return Fail(Errorf("create api key: {}", key.error()));
    ctx.io.Success("API key created. Copy it now — it will not be shown again.");
    showBlock(ctx, key->Key);
    return {};
  };
  group->AddCommand(std::move(create));

  auto list = newCommandWithArgs("list", "List active API keys for the active org", cli::ArbitraryArgs());
  auto list_json = addJSONFlag(*list);
  list->run = [&ctx, list_json](cli::Command&, const Args&) -> Result<void> {
    auto s = activeOrg(ctx);
    if (!s) return Fail(s.error());
    auto keys = s->client->ListAPIKeys(s->org);
    if (!keys) return Fail(Errorf("list api keys: {}", keys.error()));
    if (*list_json) {
      printJSON(ctx, jsonArray(*keys));
      return {};
    }
    if (keys->empty()) {
      ctx.io.EmptyMsg("No active API keys.");
      return {};
    }
    auto table = ui::NewTable({"ID", "NAME", "ROLE", "LAST USED", "CREATED"});
    for (const auto& k : *keys) {
      table.AddRow({shortID(k.ID), safe(k.Name), safe(k.Role), k.LastUsedAt ? timeCell(*k.LastUsedAt) : "—",
                    timeCell(k.CreatedAt)});
    }
    ctx.io.PrintTable(table);
    return {};
  };
  group->AddCommand(std::move(list));

  auto revoke = newCommandWithArgs("revoke <key-id>", "Revoke an API key by its id (or 8-char prefix)",
                       cli::RequireArg("key-id", "  <key-id>  API key id or prefix. Run 'tarvale api-key list' to see ids."));
  revoke->run = [&ctx](cli::Command&, const Args& args) -> Result<void> {
    auto s = activeOrg(ctx);
    if (!s) return Fail(s.error());
    auto id = resolveAPIKey(*s->client, s->org, args[0]);
    if (!id) return Fail(id.error());
    if (auto r = s->client->RevokeAPIKey(s->org, *id); !r) return Fail(Errorf("revoke api key: {}", r.error()));
    ctx.io.Success("Revoked.");
    return {};
  };
  group->AddCommand(std::move(revoke));
  return group;
}

}  // namespace tarvale::commands
