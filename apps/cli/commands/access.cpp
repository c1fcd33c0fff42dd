// Members, invitations and API keys of the active organisation.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/listing.h"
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
  // A full pass for exact matches comes first, so an exact id late in the list beats an earlier
  // one that merely starts with the text. With ids "ab12cd" and "ab12", the text "ab12" picks the
  // second. The result points into items and is valid only as long as that vector; null means no
  // match.
  for (const auto& item : items) {
    if (exact(item)) return &item;
  }
  // Shorter text gets the exact pass only: with a minimum of 4, "abc" finds nothing even if an id
  // begins with it.
  if (text.size() < min_prefix) return nullptr;
  for (const auto& item : items) {
    if (HasPrefix(id(item), text)) return &item;
  }
  return nullptr;
}

// Turns an email address or user id into the user id the member calls take. The email must match
// whole and in the same case; prefixes are tried against the user id alone.
Result<std::string> resolveMember(api::Client& c, const std::string& org, const std::string& text) {
  auto members = c.ListMembers(org);
  if (!members) return Fail(Errorf("list members: {}", members.error()));
  auto* m = resolve(
      *members, text, 0, [&](const api::Member& m) { return m.Email == text || m.UserID == text; },
      [](const api::Member& m) { return m.UserID; });
  if (!m) return Fail(Errorf("no member found matching {}", Quote(text)));
  // Returned as a copy, because m points into the list that ends with this function.
  return m->UserID;
}

// An invitation or API key ("what") by its id or an id prefix of four or more characters.
template <typename T>
Result<std::string> resolveByID(const Result<std::vector<T>>& items, const std::string& text, std::string_view what) {
  // Takes the listing's Result unopened, so that a failed request is reported here in one wording
  // for both kinds. The plural is made by adding an s: "api key" gives "list api keys: ...".
  if (!items) return Fail(Errorf("list {}s: {}", what, items.error()));
  auto id = [](const T& item) { return item.ID; };
  auto* found = resolve(*items, text, 4, [&](const T& item) { return item.ID == text; }, id);
  if (!found) return Fail(Errorf("no {} found matching {}", what, Quote(text)));
  return found->ID;
}

// The revoke verbs: list what may be revoked, resolve the reference, revoke it.
template <typename List, typename Revoke>
Result<void> revokeByID(const Context& ctx, const std::string& ref, std::string_view what, List list, Revoke revoke) {
  // list and revoke are pointers to api::Client methods, and both take the organisation first. The
  // id passed to revoke comes from a listing fetched just before, so a reference that matches
  // nothing there fails without a revoke request.
  auto s = activeOrg(ctx);
  if (!s) return Fail(s.error());
  auto& client = *s->client;
  auto id = resolveByID((client.*list)(s->org), ref, what);
  if (!id) return Fail(id.error());
  if (auto r = (client.*revoke)(s->org, *id); !r) return Fail(Errorf("revoke {}: {}", what, r.error()));
  ctx.io.Success("Revoked.");
  return {};
}

// The create verbs: a grant of role in the active org whose one-time text
// (a link, a key) is shown once, set apart by blank lines on standard output.
template <typename Create>
Result<void> createGrant(const Context& ctx, const std::string& role, std::string_view done, Create create) {
  auto s = activeOrg(ctx);
  if (!s) return Fail(s.error());
  // Checked before create runs, so a bad role never reaches the service. The value is only checked
  // here: the callers' closures send the role from their own options, and both must be the same
  // one. Owner is refused, as the grants made here are limited to these two roles.
  if (role != "admin" && role != "member") return Fail("--role must be admin or member");
  Result<std::string> text = create(*s);
  // Passed on without a prefix, because the create closures have already said which operation
  // failed.
  if (!text) return Fail(text.error());
  ctx.io.Success(done);
  ctx.io.Out() << "\n  " << safe(*text) << "\n\n" << std::flush;
  return {};
}

// The list verbs: what list gives for the active org, as listing shows it.
template <typename List, typename Row>
Result<void> listInOrg(const Context& ctx, bool json, List list, const Listing& listing, Row row) {
  auto s = activeOrg(ctx);
  if (!s) return Fail(s.error());
  // The listing's Result goes to printListing as it is, so a failed request is left for that
  // function to deal with.
  return printListing(ctx, ((*s->client).*list)(s->org), json, listing, row);
}

// The row function returns its cells in the order of the headings. A new column needs a change in
// both lists.
Result<void> runMemberList(const Context& ctx, bool json) {
  return listInOrg(ctx, json, &api::Client::ListMembers,
                   {"members", "No members.", {"EMAIL", "NAME", "ROLE", "USER ID"}},
                   [](const api::Member& m) -> Args {
                     return {safe(m.Email), orDash(m.Name), safe(m.Role), shortID(m.UserID)};
                   });
}

Result<void> runMemberRole(const Context& ctx, const std::string& who, const std::string& role) {
  auto s = activeOrg(ctx);
  if (!s) return Fail(s.error());
  // Checked before the member list is requested, so a mistyped role costs no lookup.
  if (!sdk::IsValidRole(role)) return Fail("role must be one of owner|admin|member");
  auto user = resolveMember(*s->client, s->org, who);
  if (!user) return Fail(user.error());
  if (auto r = s->client->ChangeMemberRole(s->org, *user, role); !r) return Fail(Errorf("change role: {}", r.error()));
  // Shows the text the user typed, not the user id it was resolved to.
  ctx.io.Success(fmt::format("Set {} → {}.", who, role));
  return {};
}

// Resolves first, because RemoveMember is given a user id while the user may have typed an email
// address.
Result<void> runMemberRemove(const Context& ctx, const std::string& who) {
  auto s = activeOrg(ctx);
  if (!s) return Fail(s.error());
  auto user = resolveMember(*s->client, s->org, who);
  if (!user) return Fail(user.error());
  if (auto r = s->client->RemoveMember(s->org, *user); !r) return Fail(Errorf("remove member: {}", r.error()));
  ctx.io.Success(fmt::format("Removed {}. Their sessions and personal data in this org are being cleaned up.", who));
  return {};
}

// Filled by flag parsing; confirm stays false unless the flag is given, and runMemberLeave then
// refuses.
struct MemberLeaveOptions {
  bool confirm = false;
};

// Leaving is the same RemoveMember call as removing someone else, made with the user's own id. ctx
// is not const here because the credentials in its configuration are cleared afterwards.
Result<void> runMemberLeave(Context& ctx, const MemberLeaveOptions& o) {
  auto s = activeOrg(ctx);
  if (!s) return Fail(s.error());
  if (!o.confirm) return Fail("pass --confirm to leave the active org");
  // The id comes from the configuration, not from the service, so a configuration without a user
  // cannot be used to leave.
  if (!ctx.cfg.User || ctx.cfg.User->ID.empty()) return Fail("could not determine your user id; run 'tarvale login' again");
  if (auto r = s->client->RemoveMember(s->org, ctx.cfg.User->ID); !r) return Fail(Errorf("leave org: {}", r.error()));
  // Reached only once the service has accepted the removal. If it refuses, the function has
  // already returned and the local credentials are untouched.
  clearOrgCredentials(ctx.cfg);
  (void)config::Save(ctx.cfg);  // membership is gone either way; a stale file only means logging in again
  ctx.io.Warn("Left the org. Local credentials cleared.");
  return {};
}

// An empty email means no hint was given; it is passed to the service as it stands.
struct InviteCreateOptions {
  std::string role, email;
};

// The closure captures o by reference, which holds because createGrant calls it before returning
// and does not keep it.
Result<void> runInviteCreate(const Context& ctx, const InviteCreateOptions& o) {
  return createGrant(ctx, o.role, "Invitation created. Share this link (valid 7 days, single-use):",
                     [&](const ActiveOrg& s) -> Result<std::string> {
                       auto inv = s.client->CreateInvitation(s.org, o.role, o.email);
                       if (!inv) return Fail(Errorf("create invitation: {}", inv.error()));
                       return inv->AcceptURL;
                     });
}

Result<void> runInviteList(const Context& ctx, bool json) {
  return listInOrg(ctx, json, &api::Client::ListInvitations,
                   {"invitations", "No active invitations.", {"ID", "ROLE", "EMAIL HINT", "EXPIRES", "CREATED"}},
                   [](const sdk::Invitation& i) -> Args {
                     return {shortID(i.ID), safe(i.Role), orDash(i.TargetEmailHint), timeCell(i.ExpiresAt),
                             timeCell(i.CreatedAt)};
                   });
}

// The word "invitation" ends up in each error text, for example "no invitation found matching
// ...".
Result<void> runInviteRevoke(const Context& ctx, const std::string& ref) {
  return revokeByID(ctx, ref, "invitation", &api::Client::ListInvitations, &api::Client::RevokeInvitation);
}

struct APIKeyCreateOptions {
  std::string role;
};

// Follows the same path as runInviteCreate, with the key's text in place of the link. Only that
// text leaves the closure.
Result<void> runAPIKeyCreate(const Context& ctx, const std::string& name, const APIKeyCreateOptions& o) {
  return createGrant(ctx, o.role, "API key created. Copy it now — it will not be shown again.",
                     [&](const ActiveOrg& s) -> Result<std::string> {
                       auto key = s.client->CreateAPIKey(s.org, name, o.role);
                       if (!key) return Fail(Errorf("create api key: {}", key.error()));
                       return key->Key;
                     });
}

Result<void> runAPIKeyList(const Context& ctx, bool json) {
  return listInOrg(ctx, json, &api::Client::ListAPIKeys,
                   {"api keys", "No active API keys.", {"ID", "NAME", "ROLE", "LAST USED", "CREATED"}},
                   [](const sdk::APIKeyMeta& k) -> Args {
                     // LastUsedAt may be unset, so it is tested before being dereferenced; a key
                     // without it shows a dash.
                     return {shortID(k.ID), safe(k.Name), safe(k.Role), k.LastUsedAt ? timeCell(*k.LastUsedAt) : "—",
                             timeCell(k.CreatedAt)};
                   });
}

Result<void> runAPIKeyRevoke(const Context& ctx, const std::string& ref) {
  return revokeByID(ctx, ref, "api key", &api::Client::ListAPIKeys, &api::Client::RevokeAPIKey);
}

// A verb whose only flag is --json.
template <typename Run>
std::unique_ptr<cli::Command> newJSONListCmd(std::string short_help, Run run) {
  // run is copied into the command, while the JSON flag is shared with it and read only when the
  // command runs, after parsing. Positional arguments are ignored.
  auto cmd = newCommandWithArgs("list", std::move(short_help), cli::ArbitraryArgs());
  auto json = addJSONFlag(*cmd);
  cmd->run = [run, json](cli::Command&, const Args&) { return run(*json); };
  return cmd;
}

std::unique_ptr<cli::Command> newMemberRoleCmd(Context& ctx) {
  // runMemberRole is handed args[0] and args[1] without a length check, so this exact count has to
  // stay in step with the closure below.
  auto cmd = newCommandWithArgs("role <email-or-user-id> <role>", "Change a member's role (owner only)", cli::ExactArgs(2));
  cmd->example = "  tarvale member role ada@example.com admin";
  cmd->run = [&ctx](cli::Command&, const Args& args) { return runMemberRole(ctx, args[0], args[1]); };
  return cmd;
}

std::unique_ptr<cli::Command> newMemberRemoveCmd(Context& ctx) {
  // The closure reads args[0] unchecked and relies on this rule to have refused an empty argument
  // list.
  auto cmd = newCommandWithArgs("remove <email-or-user-id>", "Remove a member from the active org (admin or owner)",
                                cli::RequireArg("user", "  <email-or-user-id>  Member to remove."));
  cmd->run = [&ctx](cli::Command&, const Args& args) { return runMemberRemove(ctx, args[0]); };
  return cmd;
}

std::unique_ptr<cli::Command> newMemberLeaveCmd(Context& ctx) {
  auto cmd = newCommandWithArgs("leave", "Leave the active org (subject to the last-owner rule)", cli::ArbitraryArgs());
  // The flag set is given a bare pointer into this struct, and the closure's copy of the shared
  // pointer keeps it alive until the command runs. A struct on the stack would be gone by then.
  auto o = std::make_shared<MemberLeaveOptions>();
  cmd->Flags().Bool(&o->confirm, "confirm", "", false, "Confirm intention to leave");
  cmd->run = [&ctx, o](cli::Command&, const Args&) { return runMemberLeave(ctx, *o); };
  return cmd;
}

std::unique_ptr<cli::Command> newInviteCreateCmd(Context& ctx) {
  auto cmd = newCommandWithArgs("create", "Generate a single-use invitation link (admin or owner)", cli::ArbitraryArgs());
  cmd->example = "  tarvale invite create --role=member --email=ada@example.com";
  auto o = std::make_shared<InviteCreateOptions>();
  // The default passes the role check in createGrant, so the command works without --role.
  cmd->Flags().String(&o->role, "role", "", "member", "Role to grant on accept (admin or member)");
  cmd->Flags().String(&o->email, "email", "", "", "Optional email hint (advisory only, never enforced)");
  cmd->run = [&ctx, o](cli::Command&, const Args&) { return runInviteCreate(ctx, *o); };
  return cmd;
}

std::unique_ptr<cli::Command> newInviteRevokeCmd(Context& ctx) {
  auto cmd = newCommandWithArgs(
      "revoke <invitation-id>", "Revoke an active invitation by its id (or 8-char prefix)",
      cli::RequireArg("invitation-id", "  <invitation-id>  Invitation id or prefix. Run 'tarvale invite list' to see ids."));
  // The reference goes on as typed; revokeByID turns it into a full id.
  cmd->run = [&ctx](cli::Command&, const Args& args) { return runInviteRevoke(ctx, args[0]); };
  return cmd;
}

std::unique_ptr<cli::Command> newAPIKeyCreateCmd(Context& ctx) {
  auto cmd = newCommandWithArgs("create <name>", "Create an org-scoped API key (admin or owner)",
                                cli::RequireArg("name", "  <name>  Human-readable name (e.g. \"ci-deploy\")."));
  cmd->example = "  tarvale api-key create ci-deploy --role=member";
  // Shared for the same reason as in newMemberLeaveCmd: the flag writes into it during parsing,
  // and the closure reads it later.
  auto o = std::make_shared<APIKeyCreateOptions>();
  cmd->Flags().String(&o->role, "role", "", "member", "Permission role embedded in the key (admin or member)");
  cmd->run = [&ctx, o](cli::Command&, const Args& args) { return runAPIKeyCreate(ctx, args[0], *o); };
  return cmd;
}

std::unique_ptr<cli::Command> newAPIKeyRevokeCmd(Context& ctx) {
  auto cmd = newCommandWithArgs("revoke <key-id>", "Revoke an API key by its id (or 8-char prefix)",
                                cli::RequireArg("key-id", "  <key-id>  API key id or prefix. Run 'tarvale api-key list' to see ids."));
  cmd->run = [&ctx](cli::Command&, const Args& args) { return runAPIKeyRevoke(ctx, args[0]); };
  return cmd;
}

}  // namespace

// The group has no run function of its own; the work is in its subcommands. Each of them holds ctx
// by reference, so ctx must outlive the returned command.
std::unique_ptr<cli::Command> NewMemberCmd(Context& ctx) {
  auto group = std::make_unique<cli::Command>("member", "Manage members of the active org");
  group->aliases = {"members"};
  group->AddCommand(
      newJSONListCmd("List members of the active org", [&ctx](bool json) { return runMemberList(ctx, json); }));
  group->AddCommand(newMemberRoleCmd(ctx));
  group->AddCommand(newMemberRemoveCmd(ctx));
  group->AddCommand(newMemberLeaveCmd(ctx));
  return group;
}

std::unique_ptr<cli::Command> NewInviteCmd(Context& ctx) {
  auto group = std::make_unique<cli::Command>("invite", "Manage invitations for the active org");
  // Alternative names for the group, so `tarvale invitations list` reaches the same command as
  // `tarvale invite list`.
  group->aliases = {"invites", "invitation", "invitations"};
  group->AddCommand(newInviteCreateCmd(ctx));
  group->AddCommand(
      newJSONListCmd("List active invitations for the active org", [&ctx](bool json) { return runInviteList(ctx, json); }));
  group->AddCommand(newInviteRevokeCmd(ctx));
  return group;
}

std::unique_ptr<cli::Command> NewAPIKeyCmd(Context& ctx) {
  auto group = std::make_unique<cli::Command>("api-key", "Manage org-scoped API keys");
  group->aliases = {"api-keys", "apikey"};
  group->AddCommand(newAPIKeyCreateCmd(ctx));
  // Only the request is specific to keys here; the --json flag and its lifetime are handled by
  // newJSONListCmd, as for members and invitations.
  group->AddCommand(
      newJSONListCmd("List active API keys for the active org", [&ctx](bool json) { return runAPIKeyList(ctx, json); }));
  group->AddCommand(newAPIKeyRevokeCmd(ctx));
  return group;
}

}  // namespace tarvale::commands
