// Organisations, members, invitations and API keys.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "libs/base/strings.h"
#include "tools/devserver/ids.h"
#include "tools/devserver/service.h"

namespace tarvale::devserver {
namespace {

// Seven days, added to the creation time to give the expiry that ActiveInvitation checks.
constexpr auto kInvitationLifetime = std::chrono::hours(24 * 7);
const char* const kOwnerOrAdmin = "this requires the owner or admin role";

// The result of Access. org points into State::orgs and holds only while that vector does not
// change; role is a copy taken when the request was checked.
struct OrgAccess {
  Org* org;
  std::string role;
};

// The organisation named in the path, which the caller must belong to.
std::optional<OrgAccess> Access(State& st, const Caller& c, const net::HttpRequest& req,
                                net::ResponseWriter& w) {
  // The at() call requires a route with {org} in its path. An unknown and a deleted organisation
  // get the same 404, ahead of any membership check.
  Org* org = st.FindOrg(req.params.at("org"));
  if (!org || org->deleted_at) {
    net::WriteError(w, 404, "organization not found");
    return std::nullopt;
  }
  // Deletion was ruled out above, so an empty role here means that the caller does not belong.
  std::string role = st.RoleIn(c.user_id, org->id);
  if (role.empty()) {
    net::WriteError(w, 403, "you are not a member of this organization");
    return std::nullopt;
  }
  return OrgAccess{org, role};
}

bool IsManager(const std::string& role) { return role == "owner" || role == "admin"; }

// What an invitation or an API key may grant; writes 400 otherwise.
bool GrantableRole(const std::string& role, net::ResponseWriter& w) {
  // The owner role is left out on purpose of the check: here it comes from creating an
  // organisation or from ChangeRole, not from an invitation or a key.
  if (role == "admin" || role == "member") return true;
  net::WriteError(w, 400, "role must be admin or member");
  return false;
}

// A text is a slug when Slugify leaves it unchanged, so the accepted form cannot drift from the
// generated one. The limit of 48 also applies to slugs derived from a long name.
bool IsSlug(const std::string& s) { return !s.empty() && s.size() <= 48 && Slugify(s) == s; }

void NoContent(net::ResponseWriter& w, int status) { w.SetStatus(status); }

sdk::Organization Record(const Org& o) {
  return {o.id, o.slug, o.name, o.plan, o.created_at, o.deleted_at};
}

// Checks a new name and slug against the other organisations.
bool CheckNaming(State& st, const Org* self, const std::string& name, const std::string& slug,
                 net::ResponseWriter& w) {
  if (TrimSpace(name).empty()) {
    net::WriteError(w, 400, "name must not be empty");
    return false;
  }
  if (!IsSlug(slug)) {
    net::WriteError(w, 400, "invalid slug: use lower-case letters, digits and single dashes");
    return false;
  }
  for (const auto& o : st.orgs) {
    // An organisation is compared by address with itself, so an update that keeps its name or slug
    // is no conflict. self must therefore point into st.orgs; CreateOrg passes null and is checked
    // against all of them.
    if (&o == self) continue;
    // A deleted organisation frees its name but not its slug. After "Acme" is deleted, a new
    // "Acme" passes this test, yet it gets 409 below if it asks for the old slug.
    if (!o.deleted_at && ToLower(o.name) == ToLower(name)) {
      net::WriteError(w, 409, "an organization with this name already exists");
      return false;
    }
    if (o.slug == slug) {
      net::WriteError(w, 409, "this slug is already taken");
      return false;
    }
  }
  return true;
}

void ListMyOrgs(Service& svc, net::ResponseWriter& w, const Caller& c) {
  auto& st = svc.state;
  sdk::Json out = sdk::Json::array();
  for (const auto& m : st.memberships) {
    // An empty role drops deleted organisations, and a non-empty one proves that FindOrg below
    // returns a record.
    if (m.user_id != c.user_id || st.RoleIn(c.user_id, m.org_id).empty()) continue;
    const Org* org = st.FindOrg(m.org_id);
    out.push_back(ToJson(sdk::OrgMembership{org->id, org->slug, org->name, m.role}));
  }
  ReplyJSON(w, 200, out);
}

// Creates the organisation with the caller as owner and replies with a session for it, so that the
// client can switch over without another login. Nothing is stored until the name and slug have
// passed their checks.
void CreateOrg(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c) {
  auto body = DecodeBody<sdk::CreateOrgRequest>(req, w);
  if (!body) return;
  auto& st = svc.state;
  std::string name(TrimSpace(body->Name));
  // The slug is derived from the trimmed name when none is given. If Slugify yields nothing,
  // CheckNaming refuses the empty slug with 400.
  std::string slug = body->Slug.empty() ? Slugify(name) : body->Slug;
  if (!CheckNaming(st, nullptr, name, slug, w)) return;
  st.orgs.push_back({NewUUID(), slug, name, "free", Time::Now(), std::nullopt});
  // A copy, so the steps below do not rest on a reference that a later push_back to orgs would
  // invalidate.
  const Org org = st.orgs.back();
  st.memberships.push_back({c.user_id, org.id, "owner", Time::Now()});
  User* user = st.FindUser(c.user_id);
  // Makes DefaultOrg choose the new organisation the next time a session starts, as long as the
  // user still belongs to it.
  user->last_org_id = org.id;
  auto session = IssueSession(svc, *user, org.id, IssueRefreshToken(svc, *user, org.id));
  sdk::Json reply = {{"org", ToJson(sdk::OrgMembership{org.id, org.slug, org.name, "owner"})},
                     {"access_token", session.Token},
                     {"refresh_token", session.RefreshToken},
                     {"expires_at", session.ExpiresAt}};
  ReplyJSON(w, 200, reply);
}

// A field that is absent keeps its present value. Both values are checked before either is
// assigned, so a refused update changes nothing.
void UpdateOrg(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller&,
               OrgAccess a) {
  auto body = DecodeBody<sdk::UpdateOrgRequest>(req, w);
  if (!body) return;
  // Absent is not the same as empty: an empty name counts as given and is refused by CheckNaming
  // instead.
  if (!body->Name && !body->Slug) {
    return net::WriteError(w, 400, "nothing to update: give name and/or slug");
  }
  std::string name = body->Name ? std::string(TrimSpace(*body->Name)) : a.org->name;
  std::string slug = body->Slug.value_or(a.org->slug);
  if (!CheckNaming(svc.state, a.org, name, slug, w)) return;
  a.org->name = name;
  a.org->slug = slug;
  Reply(w, 200, Record(*a.org));
}

void ListMembers(Service& svc, net::HttpRequest&, net::ResponseWriter& w, const Caller&,
                 OrgAccess a) {
  sdk::Json out = sdk::Json::array();
  for (const auto& m : svc.state.memberships) {
    if (m.org_id != a.org->id) continue;
    // A membership whose user no longer exists is still listed, with empty email and name.
    const User* u = svc.state.FindUser(m.user_id);
    out.push_back({{"user_id", m.user_id},
                   {"email", u ? u->email : ""},
                   {"name", u ? u->name : ""},
                   {"role", m.role},
                   {"joined_at", FormatRFC3339Nano(m.joined_at)}});
  }
  ReplyJSON(w, 200, out);
}

void ChangeRole(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller&,
                OrgAccess a) {
  // The route admits any member, so the check is made here, and it is stricter than IsManager: an
  // admin is refused too.
  if (a.role != "owner") return net::WriteError(w, 403, "only an owner can change roles");
  auto body = DecodeBody<sdk::ChangeMemberRoleRequest>(req, w);
  if (!body) return;
  if (!sdk::IsValidRole(body->Role)) {
    return net::WriteError(w, 400, "role must be one of owner|admin|member");
  }
  Membership* m = svc.state.FindMembership(req.params.at("user"), a.org->id);
  if (!m) return net::WriteError(w, 404, "member not found");
  // If the target is an owner and the count is 1, the target is the last one. With two owners the
  // first can be demoted and the second then gets 409; setting owner to owner passes, as it takes
  // nothing away.
  if (m->role == "owner" && body->Role != "owner" && svc.state.Owners(a.org->id) == 1) {
    return net::WriteError(w, 409, "an organization needs at least one owner");
  }
  m->role = body->Role;
  NoContent(w, 204);
}

// Covers both removing someone else and leaving. Leaving is open to any role, so the route does
// not ask for a manager and the role checks apply to other targets alone.
void RemoveMember(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c,
                  OrgAccess a) {
  auto& st = svc.state;
  const std::string& target = req.params.at("user");
  Membership* m = st.FindMembership(target, a.org->id);
  if (!m) return net::WriteError(w, 404, "member not found");
  if (target != c.user_id) {
    if (!IsManager(a.role)) return net::WriteError(w, 403, kOwnerOrAdmin);
    if (m->role == "owner" && a.role != "owner") {
      return net::WriteError(w, 403, "only an owner can remove an owner");
    }
  } else if (m->role == "owner" && st.Owners(a.org->id) == 1) {
    return net::WriteError(w, 409, "the last owner cannot leave — make someone else owner first");
  }
  // The erase invalidates m, which must not be used afterwards. target refers to the request's
  // parameters, not to a membership, so it stays valid while elements move.
  std::erase_if(st.memberships,
                [&](const Membership& x) { return x.user_id == target && x.org_id == a.org->id; });
  NoContent(w, 204);
}

// Shared by listing and revoking, so an invitation that has left the list cannot be revoked
// either. The comparison is strict: at the exact moment of expiry it is no longer active.
bool ActiveInvitation(const InvitationRec& inv, const std::string& org_id) {
  return inv.info.OrgID == org_id && !inv.info.ConsumedAt && !inv.info.RevokedAt &&
         Time::Now() < inv.info.ExpiresAt;
}

// Any member may list; the accept links are not shown again.
void ListInvitations(Service& svc, net::HttpRequest&, net::ResponseWriter& w, const Caller&,
                     OrgAccess a) {
  std::vector<sdk::Invitation> out;
  for (const auto& inv : svc.state.invitations) {
    if (!ActiveInvitation(inv, a.org->id)) continue;
    out.push_back(inv.info);
    // Clears the link in the copy; the stored record keeps it.
    out.back().AcceptURL.clear();
  }
  ReplyList(w, out);
}

void CreateInvitation(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c,
                      OrgAccess a) {
  auto body = DecodeBody<sdk::CreateInvitationRequest>(req, w);
  if (!body) return;
  if (!GrantableRole(body->Role, w)) return;
  InvitationRec inv;
  // The token is kept beside the public fields, which carry it just as the last part of the accept
  // link.
  inv.token = RandomHex(24);
  // Filled by position, so the order must follow the fields of sdk::Invitation.
  inv.info = {NewUUID(),
              a.org->id,
              body->Role,
              body->TargetEmailHint,
              Time::Now().Add(kInvitationLifetime),
              std::nullopt,
              std::nullopt,
              c.user_id,
              Time::Now(),
              HTTPBase(svc, req) + "/invite/" + inv.token};
  svc.state.invitations.push_back(inv);
  Reply(w, 201, inv.info);
}

// Marks the record instead of erasing it. An invitation that is used, expired, revoked or of
// another organisation gets the same 404 as an unknown id, so a second revocation gives 404 after
// the first gave 204.
void RevokeInvitation(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller&,
                      OrgAccess a) {
  for (auto& inv : svc.state.invitations) {
    if (inv.info.ID == req.params.at("invitation") && ActiveInvitation(inv, a.org->id)) {
      inv.info.RevokedAt = Time::Now();
      return NoContent(w, 204);
    }
  }
  net::WriteError(w, 404, "invitation not found");
}

void ListAPIKeys(Service& svc, net::HttpRequest&, net::ResponseWriter& w, const Caller&,
                 OrgAccess a) {
  std::vector<sdk::APIKeyMeta> out;
  for (const auto& k : svc.state.api_keys) {
    // Revoked keys stay in the vector and are filtered out here.
    if (k.org_id == a.org->id && !k.info.RevokedAt) out.push_back(k.info);
  }
  ReplyList(w, out);
}

// Stores the key's metadata and replies with it plus the secret. The metadata goes into the state
// before the secret is generated, so the secret is no part of the record.
void CreateAPIKey(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c,
                  OrgAccess a) {
  auto body = DecodeBody<sdk::CreateAPIKeyRequest>(req, w);
  if (!body) return;
  if (TrimSpace(body->Name).empty()) return net::WriteError(w, 400, "name is required");
  if (!GrantableRole(body->Role, w)) return;
  APIKeyRec key{a.org->id,
                {NewUUID(), std::string(TrimSpace(body->Name)), body->Role, c.user_id, Time::Now(),
                 std::nullopt, std::nullopt, std::nullopt}};
  svc.state.api_keys.push_back(key);
  sdk::CreateAPIKeyResponse reply;
  // Assigning through the base-class reference copies all the metadata at once and leaves Key to
  // be set on its own.
  static_cast<sdk::APIKeyMeta&>(reply) = key.info;
  reply.Key = "tvk_" + RandomHex(24);  // shown once; the service keeps no copy
  Reply(w, 201, reply);
}

void RevokeAPIKey(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller&,
                  OrgAccess a) {
  for (auto& k : svc.state.api_keys) {
    // The organisation is compared as well as the id, so a manager cannot revoke another
    // organisation's key by naming it. A key already revoked falls through to the 404.
    if (k.org_id == a.org->id && k.info.ID == req.params.at("key") && !k.info.RevokedAt) {
      k.info.RevokedAt = Time::Now();
      return NoContent(w, 204);
    }
  }
  net::WriteError(w, 404, "api key not found");
}

void GetOrg(Service&, net::HttpRequest&, net::ResponseWriter& w, const Caller&, OrgAccess a) {
  Reply(w, 200, Record(*a.org));
}

void DeleteOrg(Service&, net::HttpRequest&, net::ResponseWriter& w, const Caller&, OrgAccess a) {
  // The route admits any member, so the narrower owner check is made here.
  if (a.role != "owner") {
    return net::WriteError(w, 403, "only an owner can delete the organization");
  }
  // Memberships and keys are left as they are. FindOrg still returns the organisation, but Access
  // now answers 404 and RoleIn gives "".
  a.org->deleted_at = Time::Now();  // soft delete: its tokens stop working at once
  NoContent(w, 202);
}

}  // namespace

// Connects the handlers to their paths. The first two routes concern the caller alone; the others
// name an organisation and go through in_org. The handlers keep a reference to svc, which must
// outlive the router.
void RegisterOrgs(net::Router& r, Service& svc) {
  r.Handle("GET", "/api/users/me/orgs",
           Authed(svc, [&svc](auto&, auto& w, const Caller& c) { ListMyOrgs(svc, w, c); }));
  r.Handle("POST", "/api/orgs",
           Authed(svc, [&svc](auto& req, auto& w, const Caller& c) { CreateOrg(svc, req, w, c); }));

  using OrgFn =
      void (*)(Service&, net::HttpRequest&, net::ResponseWriter&, const Caller&, OrgAccess);
  // The caller must belong to the organisation in the path, and for some
  // requests hold the owner or admin role in it.
  enum Who { kMembers, kManagers };
  // Wraps a handler so that it runs after authentication, the membership check and, for kManagers,
  // the role check, and can rely on a live organisation. The inner lambda copies fn and who
  // because it is called long after this function has returned.
  auto in_org = [&](const char* method, const char* path, OrgFn fn, Who who = kMembers) {
    r.Handle(method, path, Authed(svc, [&svc, fn, who](auto& req, auto& w, const Caller& c) {
               auto a = Access(svc.state, c, req, w);
               if (!a) return;
               if (who == kManagers && !IsManager(a->role)) {
                 return net::WriteError(w, 403, kOwnerOrAdmin);
               }
               fn(svc, req, w, c, *a);
             }));
  };
  in_org("GET", "/api/orgs/{org}", GetOrg);
  in_org("PATCH", "/api/orgs/{org}", UpdateOrg, kManagers);
  // Registered for all members, like ChangeRole and RemoveMember below, because kManagers would
  // not fit: the first two demand an owner, and RemoveMember must let a plain member leave.
  in_org("DELETE", "/api/orgs/{org}", DeleteOrg);
  in_org("GET", "/api/orgs/{org}/members", ListMembers);
  in_org("PATCH", "/api/orgs/{org}/members/{user}", ChangeRole);
  in_org("DELETE", "/api/orgs/{org}/members/{user}", RemoveMember);
  in_org("GET", "/api/orgs/{org}/invitations", ListInvitations);
  in_org("POST", "/api/orgs/{org}/invitations", CreateInvitation, kManagers);
  in_org("DELETE", "/api/orgs/{org}/invitations/{invitation}", RevokeInvitation, kManagers);
  in_org("GET", "/api/orgs/{org}/api-keys", ListAPIKeys);
  in_org("POST", "/api/orgs/{org}/api-keys", CreateAPIKey, kManagers);
  in_org("DELETE", "/api/orgs/{org}/api-keys/{key}", RevokeAPIKey, kManagers);
}

}  // namespace tarvale::devserver
