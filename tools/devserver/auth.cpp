// Sign-in, registration, token refresh and switching organisations.
#include <nlohmann/json.hpp>

#include "libs/base/strings.h"
#include "tools/devserver/ids.h"
#include "tools/devserver/service.h"

namespace tarvale::devserver {
namespace {

// Turns a password, an invitation, a refresh token or an existing sign-in into a session for one
// organisation. The four handlers check their input, look up or change the shared state, and
// finish in IssueSession, which signs the access token and describes the user and their
// organisations. Login, Register and Refresh take svc.mu themselves and keep it until the reply is
// written, while SwitchOrg takes no lock of its own and is registered through Authed. Both kinds
// of token name the organisation they were issued for, so changing organisation means issuing a
// new pair.
constexpr int64_t kRefreshTTL = 30 * 24 * 3600;
// Compared with the size in bytes, so a letter that takes two bytes in UTF-8 counts twice.
// Register spells the number out in its error message; change both together.
constexpr size_t kMinPassword = 8;

std::optional<sdk::OrgMembership> MembershipOf(State& st, const std::string& user_id,
                                               const std::string& org_id) {
  // An empty role means the user is not a member. It is checked first because the organisation is
  // dereferenced below without a check of its own.
  std::string role = st.RoleIn(user_id, org_id);
  if (role.empty()) return std::nullopt;
  const Org* org = st.FindOrg(org_id);
  return sdk::OrgMembership{org->id, org->slug, org->name, role};
}

// A name and slug no other organisation has, from a wanted name.
std::pair<std::string, std::string> UniqueOrgName(State& st, const std::string& want) {
  // If "Ann's org" is taken, the next try is "Ann's org 2", then "Ann's org 3". Names are compared
  // without regard to case, and slugs as well because different names can share one. The caller
  // keeps the lock until the new organisation is stored, or two requests could get the same name.
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? want : want + " " + std::to_string(n);
    std::string slug = Slugify(name);
    bool taken = false;
    for (const auto& o : st.orgs) taken |= ToLower(o.name) == ToLower(name) || o.slug == slug;
    if (!taken) return {name, slug};
  }
}

void Login(Service& svc, net::HttpRequest& req, net::ResponseWriter& w) {
  auto body = DecodeBody<sdk::LoginRequest>(req, w);
  if (!body) return;
  if (body->Email.empty() || body->Password.empty()) {
    return net::WriteError(w, 400, "email and password are required");
  }
  std::lock_guard lock(svc.mu);
  User* user = svc.state.FindUserByEmail(body->Email);
  // An unknown email, an account without a password and a wrong password all get the same answer,
  // so the reply does not tell which one it was.
  if (!user || user->password.empty() || user->password != body->Password) {
    return net::WriteError(w, 401, "invalid email or password");
  }
  std::string org = svc.state.DefaultOrg(*user);
  Reply(w, 200, IssueSession(svc, *user, org, IssueRefreshToken(svc, *user, org)));
}

void Register(Service& svc, net::HttpRequest& req, net::ResponseWriter& w) {
  auto body = DecodeBody<sdk::RegisterRequest>(req, w);
  if (!body) return;
  std::string email(TrimSpace(body->Email));
  if (email.empty() || email.find('@') == std::string::npos) {
    return net::WriteError(w, 400, "a valid email address is required");
  }
  if (body->Password.size() < kMinPassword) {
    return net::WriteError(w, 400, "password must be at least 8 characters");
  }
  std::lock_guard lock(svc.mu);
  auto& st = svc.state;
  if (st.FindUserByEmail(email)) {
    return net::WriteError(w, 409, "an account with this email already exists");
  }
  // Points into st.invitations, so nothing may be added to or removed from that vector before the
  // invitation is consumed below.
  InvitationRec* invitation = nullptr;
  if (!body->InvitationToken.empty()) {
    for (auto& inv : st.invitations) {
      const Org* org = st.FindOrg(inv.info.OrgID);
      // An invitation counts only while it is unused, unrevoked and unexpired and its organisation
      // still exists undeleted.
      bool live = !inv.info.ConsumedAt && !inv.info.RevokedAt && Time::Now() < inv.info.ExpiresAt &&
                  org && !org->deleted_at;
      if (inv.token == body->InvitationToken && live) invitation = &inv;
    }
    if (!invitation) return net::WriteError(w, 400, "invalid or expired invitation");
  }

  User user{NewUUID(), email, body->Name, body->Password, ""};
  if (user.name.empty()) user.name = email.substr(0, email.find('@'));
  // An invited user joins the inviting organisation with the role from the invitation and gets no
  // organisation of their own. The invitation is consumed only here, after every check has passed,
  // so a refused registration leaves it usable.
  if (invitation) {
    invitation->info.ConsumedAt = Time::Now();
    st.memberships.push_back({user.id, invitation->info.OrgID, invitation->info.Role, Time::Now()});
    user.last_org_id = invitation->info.OrgID;
  } else {
    auto [name, slug] = UniqueOrgName(st, user.name + "'s org");
    // The organisation goes in before the membership, which takes its ID from st.orgs.back().
    st.orgs.push_back({NewUUID(), slug, name, "free", Time::Now(), std::nullopt});
    st.memberships.push_back({user.id, st.orgs.back().id, "owner", Time::Now()});
    user.last_org_id = st.orgs.back().id;
  }
  // Stores a copy, so last_org_id has to be set before this line.
  st.users.push_back(user);
  Reply(w, 201,
        IssueSession(svc, user, user.last_org_id, IssueRefreshToken(svc, user, user.last_org_id)));
}

void Refresh(Service& svc, net::HttpRequest& req, net::ResponseWriter& w) {
  std::string auth = req.Header("Authorization");
  if (!HasPrefix(auth, "Bearer ")) return net::WriteError(w, 401, "missing refresh token");
  std::string token = auth.substr(7);
  // The kind is checked along with the token, so an access token, signed as "access", cannot be
  // used here.
  auto claims = svc.signer.Verify(token, "refresh", Time::Now().unix_seconds);
  if (!claims) return net::WriteError(w, 401, "invalid refresh token");
  std::lock_guard lock(svc.mu);
  User* user = svc.state.FindUser(claims->sub);
  // A token pair belongs to one organisation; losing it means signing in again.
  if (!user || (!claims->org.empty() && svc.state.RoleIn(user->id, claims->org).empty())) {
    return net::WriteError(w, 401, "invalid refresh token");
  }
  // The same refresh token goes back to the client, so refreshing does not extend its life: it
  // still ends 30 days after it was issued.
  Reply(w, 200, IssueSession(svc, *user, claims->org, token));
}

void SwitchOrg(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& caller) {
  auto body = DecodeBody<sdk::SwitchOrgRequest>(req, w);
  if (!body) return;
  if (body->OrgID.empty()) return net::WriteError(w, 400, "org_id is required");
  User* user = svc.state.FindUser(caller.user_id);
  if (svc.state.RoleIn(user->id, body->OrgID).empty()) {
    return net::WriteError(w, 403, "you are not a member of this organization");
  }
  // Set before the session is built, so that LastActiveOrgID in the reply already names the new
  // organisation.
  user->last_org_id = body->OrgID;
  Reply(w, 200, IssueSession(svc, *user, body->OrgID, IssueRefreshToken(svc, *user, body->OrgID)));
}

}  // namespace

std::string IssueRefreshToken(Service& svc, const User& user, const std::string& org_id) {
  int64_t now = Time::Now().unix_seconds;
  // The lifetime comes to 2,592,000 seconds, counted from now.
  return svc.signer.Sign({user.id, "refresh", org_id, now, now + kRefreshTTL});
}

// Reads memberships and the scenario, so the shared state must not change during the call. The
// session is for org_id, which may differ from the user's last_org_id, for instance when an older
// token pair is refreshed after a switch.
sdk::AuthResponse IssueSession(Service& svc, const User& user, const std::string& org_id,
                               const std::string& refresh_token) {
  auto& st = svc.state;
  int64_t now = Time::Now().unix_seconds;
  // The signed token and ExpiresAt share this value, so they cannot disagree: with a setting of
  // 60, a session issued at second 1000 ends at 1060 in both.
  int64_t exp = now + st.scenario.token_ttl_seconds;
  Time expiry;
  expiry.unix_seconds = exp;
  sdk::AuthResponse out;
  out.Token = svc.signer.Sign({user.id, "access", org_id, now, exp});
  out.ExpiresAt = FormatRFC3339Nano(expiry);
  out.User = {user.id, user.email, user.name, org_id, st.RoleIn(user.id, org_id), std::nullopt, {}};
  if (!user.last_org_id.empty()) out.User.LastActiveOrgID = user.last_org_id;
  out.RefreshToken = refresh_token;
  out.ActiveOrg = MembershipOf(st, user.id, org_id);
  for (const auto& m : st.memberships) {
    if (m.user_id != user.id) continue;
    // Memberships for which no role is found are left out of the list.
    if (auto mem = MembershipOf(st, user.id, m.org_id)) out.Memberships.push_back(*mem);
  }
  return out;
}

// The handlers keep a reference to svc, so it must outlive the router.
void RegisterAuth(net::Router& r, Service& svc) {
  r.Handle("POST", "/api/auth/login", [&svc](auto& req, auto& w) { Login(svc, req, w); });
  r.Handle("POST", "/api/auth/register", [&svc](auto& req, auto& w) { Register(svc, req, w); });
  r.Handle("POST", "/api/auth/refresh", [&svc](auto& req, auto& w) { Refresh(svc, req, w); });
  r.Handle("POST", "/api/auth/switch-org",
           Authed(svc, [&svc](auto& req, auto& w, const Caller& c) { SwitchOrg(svc, req, w, c); }));
}

}  // namespace tarvale::devserver
