/*
 * Builds the org command group and holds the helpers that turn names into slugs, resolve what the
 * user typed to an org ID, and record the active org. A subcommand first gets a client, from
 * LoggedInClient or orgSession, then calls the service and prints from its reply. Create, switch
 * and delete also change the shared ctx.cfg, and do so only after their service call has
 * succeeded, then write it out with config::Save. The run lambdas keep a reference to ctx, so the
 * Context must outlive the returned command.
 */
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/json_output.h"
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

std::unique_ptr<cli::Command> NewOrgCmd(Context& ctx) {
  auto group = newCommand("org", "Manage organizations");
  group->aliases = {"orgs", "organization"};

  auto list = newCommand("list", "List the organizations you belong to");
  list->example = "  tarvale org list";
  list->args = cli::ArbitraryArgs();
  auto list_json = addJSONFlag(*list);
  list->run = [&ctx, list_json](cli::Command&, const Args&) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    auto orgs = (*client)->ListMyOrgs();
    if (!orgs) return Fail(Errorf("list orgs: {}", orgs.error()));
    // Tested before the empty check, so that a script asking for JSON gets jsonArray's output for
    // an empty list too, not the message.
    if (*list_json) {
      printJSON(ctx, jsonArray(*orgs));
      return {};
    }
    if (orgs->empty()) {
      ctx.io.EmptyMsg("No organizations.");
      return {};
    }
    auto table = ui::NewTable({"ACTIVE", "NAME", "SLUG", "ROLE", "ID"});
    std::string active = ctx.cfg.ActiveOrgID();
    for (const auto& o : *orgs) {
      // The active org is matched on its full ID, while the ID column shows only the shortID form.
      table.AddRow({o.ID == active ? ctx.io.Paint(ui::SuccessStyle, "*") : "", safe(o.Name), safe(o.Slug), safe(o.Role), shortID(o.ID)});
    }
    ctx.io.PrintTable(table);
    return {};
  };
  group->AddCommand(std::move(list));

  auto show = newCommand("show [slug]", "Show details of the active org (or the named one if a slug is given)");
  show->args = cli::MaximumNArgs(1);
  auto show_json = addJSONFlag(*show);
  show->run = [&ctx, show_json](cli::Command&, const Args& args) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    // The active org is the default, and an argument replaces it. The org list is fetched only
    // when there is an argument to resolve.
    std::string id = ctx.cfg.ActiveOrgID();
    if (!args.empty()) {
      auto resolved = resolveOrgBySlug(**client, args[0]);
      if (!resolved) return Fail(resolved.error());
      id = *resolved;
    }
    if (id.empty()) return Fail("no active org; run 'tarvale org list' or 'tarvale org switch'");
    auto org = (*client)->GetOrg(id);
    if (!org) return Fail(Errorf("get org: {}", org.error()));
    if (*show_json) {
      printJSON(ctx, ToJson(*org));
      return {};
    }
    ctx.io.KV({{"Name", safe(org->Name)},
            {"Slug", safe(org->Slug)},
            {"Plan", safe(org->Plan)},
            {"ID", safe(org->ID)},
            {"Created", FormatLocalLong(org->CreatedAt)}});
    return {};
  };
  group->AddCommand(std::move(show));

  struct CreateFlags {
    std::string slug;
  };
  // Shared with the run lambda, which is called after this function has returned. The flag parser
  // writes through a plain pointer into the struct, so the lambda's copy is what keeps that memory
  // alive.
  auto create_flags = std::make_shared<CreateFlags>();
  auto create = newCommand("create <name>", "Create a new organization (you become its owner)");
  create->example = "  tarvale org create \"Acme Inc\" --slug acme-inc";
  create->args = cli::RequireArg("name", "  <name>  Display name. Globally unique (case-insensitive).");
  create->Flags().String(&create_flags->slug, "slug", "", "", "Slug (auto-derived from name if omitted)");
  create->run = [&ctx, create_flags](cli::Command&, const Args& args) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    // A slug given by flag is sent as typed, without slugifyName. An empty --slug counts as
    // omitted, so "Acme Inc" then becomes "acme-inc".
    std::string slug = create_flags->slug.empty() ? slugifyName(args[0]) : create_flags->slug;
    auto created = (*client)->CreateOrg(args[0], slug);
    if (!created) return Fail(Errorf("create org: {}", created.error()));
    // Tokens, org ID and role all come from the one reply, so the config does not pair old tokens
    // with the new org.
    ctx.cfg.Token = created->AccessToken;
    ctx.cfg.RefreshToken = created->RefreshToken;
    setCurrentOrg(ctx.cfg, created->Org.ID, created->Org.Role);
    // The org already exists by now: a failed save returns an error but does not undo the
    // creation.
    if (auto r = config::Save(ctx.cfg); !r) return Fail(Errorf("save credentials: {}", r.error()));
    ctx.io.Success(fmt::format("Created org {} ({}); now active.", safe(created->Org.Name), safe(created->Org.Slug)));
    return {};
  };
  group->AddCommand(std::move(create));

  auto sw = newCommand("switch <slug>", "Switch active org");
  sw->args = cli::RequireArg("slug", "  <slug>  Org slug. Run 'tarvale org list' to see options.");
  sw->run = [&ctx](cli::Command&, const Args& args) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    auto id = resolveOrgBySlug(**client, args[0]);
    if (!id) return Fail(id.error());
    auto auth = (*client)->SwitchOrg(*id);
    if (!auth) return Fail(Errorf("switch org: {}", auth.error()));
    ctx.cfg.Token = auth->Token;
    // The reply may carry no refresh token; the stored one is then kept, not overwritten with an
    // empty string.
    if (!auth->RefreshToken.empty()) ctx.cfg.RefreshToken = auth->RefreshToken;
    setCurrentOrg(ctx.cfg, auth->User.OrgID, auth->User.Role);
    if (auto r = config::Save(ctx.cfg); !r) return Fail(Errorf("save credentials: {}", r.error()));
    ctx.io.Success(fmt::format("Switched to {} (role={}).", args[0], safe(auth->User.Role)));
    return {};
  };
  group->AddCommand(std::move(sw));

  auto current = newCommand("current", "Print the active org slug");
  current->args = cli::ArbitraryArgs();
  current->run = [&ctx](cli::Command&, const Args&) -> Result<void> {
    auto session = orgSession(ctx);
    if (!session) return Fail(session.error());
    // This reference and the next point into session, so session has to stay in scope while they
    // are used.
    auto& client = session->client;
    const std::string& id = session->org;
    auto org = client->GetOrg(id);
    if (!org) return Fail(Errorf("get org: {}", org.error()));
    // Prints the bare slug and a newline, so that a script can capture it.
    ctx.io.Out() << safe(org->Slug) << "\n";
    return {};
  };
  group->AddCommand(std::move(current));

  struct UpdateFlags {
    std::string name, slug;
  };
  auto update_flags = std::make_shared<UpdateFlags>();
  auto update = newCommand("update", "Update the active org's name or slug (owner only)");
  update->args = cli::ArbitraryArgs();
  update->Flags().String(&update_flags->name, "name", "", "", "New display name");
  update->Flags().String(&update_flags->slug, "slug", "", "", "New slug");
  update->run = [&ctx, update_flags](cli::Command&, const Args&) -> Result<void> {
    auto session = orgSession(ctx);
    if (!session) return Fail(session.error());
    auto& client = session->client;
    const std::string& id = session->org;
    if (update_flags->name.empty() && update_flags->slug.empty()) return Fail("provide --name and/or --slug");
    // Turns an empty flag into nullopt, so that UpdateOrg can tell a field that was not given from
    // a new value. With only --slug set, the name goes as nullopt.
    auto given = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
    auto org = client->UpdateOrg(id, given(update_flags->name), given(update_flags->slug));
    if (!org) return Fail(Errorf("update org: {}", org.error()));
    ctx.io.Success(fmt::format("Updated {} (slug={}).", safe(org->Name), safe(org->Slug)));
    return {};
  };
  group->AddCommand(std::move(update));

  struct DeleteFlags {
    std::string confirm;
  };
  auto delete_flags = std::make_shared<DeleteFlags>();
  auto del = newCommand("delete", "Soft-delete the active org (owner only). Members lose access immediately.");
  del->args = cli::ArbitraryArgs();
  del->Flags().String(&delete_flags->confirm, "confirm", "", "", "Type the org slug to confirm");
  del->run = [&ctx, delete_flags](cli::Command&, const Args&) -> Result<void> {
    auto session = orgSession(ctx);
    if (!session) return Fail(session.error());
    auto& client = session->client;
    const std::string& id = session->org;
    auto org = client->GetOrg(id);
    if (!org) return Fail(org.error());
    // The match is exact, including case. Without the flag, confirm is empty and differs from a
    // real slug, so the command stops here and the error shows the value to pass.
    if (delete_flags->confirm != org->Slug) {
      return Fail(Errorf("pass --confirm={} to confirm soft-delete", org->Slug));
    }
    if (auto r = client->DeleteOrg(id); !r) return Fail(Errorf("delete org: {}", r.error()));
    // Done only after the service has accepted the deletion, so a failed delete leaves the login
    // as it was.
    clearOrgCredentials(ctx.cfg);
    (void)config::Save(ctx.cfg);  // the org is gone either way; a stale file only means logging in again
    ctx.io.Warn(fmt::format("Soft-deleted {}. Local credentials cleared.", safe(org->Slug)));
    return {};
  };
  group->AddCommand(std::move(del));
  return group;
}

}  // namespace tarvale::commands
