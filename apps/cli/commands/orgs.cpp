#include "apps/cli/commands/common.h"
#include "apps/cli/commands/listing.h"
#include "apps/cli/commands/orgs.h"

#include "apps/cli/commands/format.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"

namespace tarvale::commands {
namespace {

using Args = std::vector<std::string>;

}  // namespace

// Keeps ASCII letters, lower-cased, and digits, and turns a run of other characters into one
// hyphen. For "Acme, Inc." the comma writes a hyphen, the space adds nothing, and the hyphen from
// the final period is trimmed, which gives "acme-inc". A name without ASCII letters or digits can
// come out empty.
std::string slugifyName(std::string_view name) {
  std::string out;
  // True only while the last character written is a letter or digit. Starting at false means that
  // leading punctuation writes nothing, and a second separator in a row is dropped.
  bool last_kept = false;
  auto emit = [&](char32_t r) {
    // ASCII capitals lie 32 below their small letters, so 'A' (65) becomes 'a' (97).
    if (r >= 'A' && r <= 'Z') r += 32;
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      out += static_cast<char>(r);
      last_kept = true;
    } else if (last_kept) {
      out += '-';
      last_kept = false;
    }
  };
  size_t i = 0;
  while (i < name.size()) {
    // Nothing else in the loop moves i, so it relies on DecodeRune to step past the bytes it has
    // read.
    char32_t r = DecodeRune(name, i);
    // The two letters whose full lower-case mapping reaches ASCII.
    if (r == 0x130) {  // İ → "i" + U+0307
      emit('i');
      // The combining dot is not a kept character, so it acts as a separator: "İzmir" becomes
      // "i-zmir".
      emit(0x307);
    } else {
      emit(r == 0x212A ? 'k' : r);  // Kelvin sign → k
    }
  }
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Changes the config in memory only; the caller has to save it. User is optional and is created
// first when absent, and its other fields are left as they are. Empty strings for both values mean
// that no org is active.
void setCurrentOrg(config::Config& cfg, const std::string& org_id, const std::string& role) {
  if (!cfg.User) cfg.User.emplace();
  cfg.User->OrgID = org_id;
  cfg.User->Role = role;
}

// Blanks both tokens along with the org ID and role, so that no token outlives the org it belonged
// to. The User record itself stays, and the caller must still save the config.
void clearOrgCredentials(config::Config& cfg) {
  cfg.Token.clear();
  cfg.RefreshToken.clear();
  setCurrentOrg(cfg, "", "");
}

// Two passes over the list, so that an exact slug or ID wins over an ID prefix wherever it is
// listed. With one pass, the text "ab" could pick an earlier org whose ID starts with "ab" instead
// of the org whose slug is "ab".
Result<std::string> resolveOrgBySlug(api::Client& client, const std::string& text) {
  auto orgs = client.ListMyOrgs();
  if (!orgs) return Fail(Errorf("list orgs: {}", orgs.error()));
  for (const auto& o : *orgs) {
    if (o.Slug == text || o.ID == text) return o.ID;
  }
  for (const auto& o : *orgs) {
    if (HasPrefix(o.ID, text)) return o.ID;
  }
  return Fail(Errorf("no org found matching {}", Quote(text)));
}

namespace {

Result<void> runOrgList(const Context& ctx, bool json) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  std::string active = ctx.cfg.ActiveOrgID();
  return printListing(ctx, (*client)->ListMyOrgs(), json,
                      {"orgs", "No organizations.", {"ACTIVE", "NAME", "SLUG", "ROLE", "ID"}},
                      [&](const api::OrgMembership& o) -> Args {
                        return {o.ID == active ? ctx.io.Paint(ui::SuccessStyle, "*") : "", safe(o.Name), safe(o.Slug),
                                safe(o.Role), shortID(o.ID)};
                      });
}

Result<void> runOrgShow(const Context& ctx, const Args& args, bool json) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  std::string id = ctx.cfg.ActiveOrgID();
  if (!args.empty()) {
    auto resolved = resolveOrgBySlug(**client, args[0]);
    if (!resolved) return Fail(resolved.error());
    id = *resolved;
  }
  if (id.empty()) return Fail("no active org; run 'tarvale org list' or 'tarvale org switch'");
  auto org = (*client)->GetOrg(id);
  if (!org) return Fail(Errorf("get org: {}", org.error()));
  if (json) {
    printJSON(ctx, ToJson(*org));
    return {};
  }
  ctx.io.KV({{"Name", safe(org->Name)},
             {"Slug", safe(org->Slug)},
             {"Plan", safe(org->Plan)},
             {"ID", safe(org->ID)},
             {"Created", FormatLocalLong(org->CreatedAt)}});
  return {};
}

struct OrgCreateOptions {
  std::string slug;
};

Result<void> runOrgCreate(Context& ctx, const std::string& name, const OrgCreateOptions& o) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  std::string slug = o.slug.empty() ? slugifyName(name) : o.slug;
  auto created = (*client)->CreateOrg(name, slug);
  if (!created) return Fail(Errorf("create org: {}", created.error()));
  ctx.cfg.Token = created->AccessToken;
  ctx.cfg.RefreshToken = created->RefreshToken;
  setCurrentOrg(ctx.cfg, created->Org.ID, created->Org.Role);
  if (auto r = config::Save(ctx.cfg); !r) return Fail(Errorf("save credentials: {}", r.error()));
  ctx.io.Success(fmt::format("Created org {} ({}); now active.", safe(created->Org.Name), safe(created->Org.Slug)));
  return {};
}

Result<void> runOrgSwitch(Context& ctx, const std::string& slug) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  auto id = resolveOrgBySlug(**client, slug);
  if (!id) return Fail(id.error());
  auto auth = (*client)->SwitchOrg(*id);
  if (!auth) return Fail(Errorf("switch org: {}", auth.error()));
  ctx.cfg.Token = auth->Token;
  if (!auth->RefreshToken.empty()) ctx.cfg.RefreshToken = auth->RefreshToken;
  setCurrentOrg(ctx.cfg, auth->User.OrgID, auth->User.Role);
  if (auto r = config::Save(ctx.cfg); !r) return Fail(Errorf("save credentials: {}", r.error()));
  ctx.io.Success(fmt::format("Switched to {} (role={}).", slug, safe(auth->User.Role)));
  return {};
}

Result<void> runOrgCurrent(const Context& ctx) {
  auto active = activeOrg(ctx);
  if (!active) return Fail(active.error());
  auto org = active->client->GetOrg(active->org);
  if (!org) return Fail(Errorf("get org: {}", org.error()));
  ctx.io.Out() << safe(org->Slug) << "\n";
  return {};
}

struct OrgUpdateOptions {
  std::string name, slug;
};

Result<void> runOrgUpdate(const Context& ctx, const OrgUpdateOptions& o) {
  auto active = activeOrg(ctx);
  if (!active) return Fail(active.error());
  if (o.name.empty() && o.slug.empty()) return Fail("provide --name and/or --slug");
  auto given = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
  auto org = active->client->UpdateOrg(active->org, given(o.name), given(o.slug));
  if (!org) return Fail(Errorf("update org: {}", org.error()));
  ctx.io.Success(fmt::format("Updated {} (slug={}).", safe(org->Name), safe(org->Slug)));
  return {};
}

struct OrgDeleteOptions {
  std::string confirm;
};

Result<void> runOrgDelete(Context& ctx, const OrgDeleteOptions& o) {
  auto active = activeOrg(ctx);
  if (!active) return Fail(active.error());
  auto& client = active->client;
  auto org = client->GetOrg(active->org);
  if (!org) return Fail(org.error());
  if (o.confirm != org->Slug) return Fail(Errorf("pass --confirm={} to confirm soft-delete", org->Slug));
  if (auto r = client->DeleteOrg(active->org); !r) return Fail(Errorf("delete org: {}", r.error()));
  clearOrgCredentials(ctx.cfg);
  (void)config::Save(ctx.cfg);  // the org is gone either way; a stale file only means logging in again
  ctx.io.Warn(fmt::format("Soft-deleted {}. Local credentials cleared.", safe(org->Slug)));
  return {};
}

std::unique_ptr<cli::Command> newOrgListCmd(Context& ctx) {
  auto cmd = newCommand("list", "List the organizations you belong to", "  tarvale org list");
  cmd->args = cli::ArbitraryArgs();
  auto json = addJSONFlag(*cmd);
  cmd->run = [&ctx, json](cli::Command&, const Args&) { return runOrgList(ctx, *json); };
  return cmd;
}

std::unique_ptr<cli::Command> newOrgShowCmd(Context& ctx) {
  auto cmd = newCommand("show [slug]", "Show details of the active org (or the named one if a slug is given)");
  cmd->args = cli::MaximumNArgs(1);
  auto json = addJSONFlag(*cmd);
  cmd->run = [&ctx, json](cli::Command&, const Args& args) { return runOrgShow(ctx, args, *json); };
  return cmd;
}

std::unique_ptr<cli::Command> newOrgCreateCmd(Context& ctx) {
  auto cmd = newCommand("create <name>", "Create a new organization (you become its owner)",
                        "  tarvale org create \"Acme Inc\" --slug acme-inc");
  cmd->args = cli::RequireArg("name", "  <name>  Display name. Globally unique (case-insensitive).");
  auto o = std::make_shared<OrgCreateOptions>();
  cmd->Flags().String(&o->slug, "slug", "", "", "Slug (auto-derived from name if omitted)");
  cmd->run = [&ctx, o](cli::Command&, const Args& args) { return runOrgCreate(ctx, args[0], *o); };
  return cmd;
}

std::unique_ptr<cli::Command> newOrgSwitchCmd(Context& ctx) {
  auto cmd = newCommand("switch <slug>", "Switch active org");
  cmd->args = cli::RequireArg("slug", "  <slug>  Org slug. Run 'tarvale org list' to see options.");
  cmd->run = [&ctx](cli::Command&, const Args& args) { return runOrgSwitch(ctx, args[0]); };
  return cmd;
}

std::unique_ptr<cli::Command> newOrgCurrentCmd(Context& ctx) {
  auto cmd = newCommand("current", "Print the active org slug");
  cmd->args = cli::ArbitraryArgs();
  cmd->run = [&ctx](cli::Command&, const Args&) { return runOrgCurrent(ctx); };
  return cmd;
}

std::unique_ptr<cli::Command> newOrgUpdateCmd(Context& ctx) {
  auto cmd = newCommand("update", "Update the active org's name or slug (owner only)");
  cmd->args = cli::ArbitraryArgs();
  auto o = std::make_shared<OrgUpdateOptions>();
  cmd->Flags().String(&o->name, "name", "", "", "New display name");
  cmd->Flags().String(&o->slug, "slug", "", "", "New slug");
  cmd->run = [&ctx, o](cli::Command&, const Args&) { return runOrgUpdate(ctx, *o); };
  return cmd;
}

std::unique_ptr<cli::Command> newOrgDeleteCmd(Context& ctx) {
  auto cmd = newCommand("delete", "Soft-delete the active org (owner only). Members lose access immediately.");
  cmd->args = cli::ArbitraryArgs();
  auto o = std::make_shared<OrgDeleteOptions>();
  cmd->Flags().String(&o->confirm, "confirm", "", "", "Type the org slug to confirm");
  cmd->run = [&ctx, o](cli::Command&, const Args&) { return runOrgDelete(ctx, *o); };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewOrgCmd(Context& ctx) {
  auto group = newCommand("org", "Manage organizations");
  group->aliases = {"orgs", "organization"};
  group->AddCommand(newOrgListCmd(ctx));
  group->AddCommand(newOrgShowCmd(ctx));
  group->AddCommand(newOrgCreateCmd(ctx));
  group->AddCommand(newOrgSwitchCmd(ctx));
  group->AddCommand(newOrgCurrentCmd(ctx));
  group->AddCommand(newOrgUpdateCmd(ctx));
  group->AddCommand(newOrgDeleteCmd(ctx));
  return group;
}

}  // namespace tarvale::commands
