// Authentication, organisations, members, invitations and API keys.
#include <nlohmann/json.hpp>

#include "libs/api/client.h"
#include "libs/base/strings.h"

namespace tarvale::api {

// Takes the default status handling of post, where Register names the status it expects.
Result<sdk::AuthResponse> Client::Login(const std::string& email, const std::string& password) {
  return then<sdk::AuthResponse>(post("/api/auth/login", sdk::ToJson(sdk::LoginRequest{email, password})));
}

Result<sdk::AuthResponse> Client::Register(const std::string& email, const std::string& password,
                                           const std::string& name) {
  // A named local, because postStatus takes the body by address.
  sdk::Json body = sdk::ToJson(sdk::RegisterRequest{email, password, name, ""});
  return then<sdk::AuthResponse>(postStatus("/api/auth/register", &body, 201));
}

// Builds its request by hand because the bearer must be the refresh token passed in. The new
// tokens are handed back in the reply, and it is for the caller to put them to use.
Result<sdk::AuthResponse> Client::Refresh(const std::string& refresh_token) {
  const std::string path = "/api/auth/refresh";
  Request req;
  req.method = "POST";
  req.url = baseURL + path;
  req.authorization = "Bearer " + refresh_token;
  req.accept = accept;
  // Keep withoutRetry: a POST is not idempotent, and repeating it after a lost reply could present
  // a token that was already exchanged. The path is passed without baseURL, apart from the full
  // address in req.
  return decodeFor<sdk::AuthResponse>(req, path, doRequest(withoutRetry(req), 200));
}

// The id travels in the JSON body here, so it needs no path escaping.
Result<sdk::AuthResponse> Client::SwitchOrg(const std::string& org_id) {
  return then<sdk::AuthResponse>(post("/api/auth/switch-org", sdk::ToJson(sdk::SwitchOrgRequest{org_id})));
}

// Takes no user id: the path says "me", which leaves it to the request's credentials to tell whose
// memberships are meant.
Result<std::vector<OrgMembership>> Client::ListMyOrgs() { return getList<OrgMembership>("/api/users/me/orgs"); }

Result<CreateOrgResponse> Client::CreateOrg(const std::string& name, const std::string& slug) {
  return then<CreateOrgResponse>(post("/api/orgs", sdk::ToJson(sdk::CreateOrgRequest{name, slug})));
}

Result<sdk::Organization> Client::GetOrg(const std::string& org_id) {
  // Escaping keeps an id within one path segment. Joined raw, the id "a/members" would give
  // "/api/orgs/a/members", which is the path ListMembers uses for the organisation "a".
  return getRecord<sdk::Organization>("/api/orgs/" + PathEscape(org_id));
}

// The optionals keep a field that was not given apart from one given as an empty string, so pass
// nullopt for what should not be set.
Result<sdk::Organization> Client::UpdateOrg(const std::string& org_id, const std::optional<std::string>& name,
                                            const std::optional<std::string>& slug) {
  return then<sdk::Organization>(
      patch("/api/orgs/" + PathEscape(org_id), sdk::ToJson(sdk::UpdateOrgRequest{name, slug})));
}

// 202 means accepted, not done: after a success the organisation may still exist for a while. The
// other deletions here expect 204.
Result<void> Client::DeleteOrg(const std::string& org_id) { return del("/api/orgs/" + PathEscape(org_id), 202); }

Result<std::vector<Member>> Client::ListMembers(const std::string& org_id) {
  return getList<Member>("/api/orgs/" + PathEscape(org_id) + "/members");
}

Result<void> Client::ChangeMemberRole(const std::string& org_id, const std::string& user_id,
                                      const std::string& role) {
  // Nothing is decoded from the reply, so a caller that needs the member's new record has to list
  // the members again.
  return patchNoBody("/api/orgs/" + PathEscape(org_id) + "/members/" + PathEscape(user_id),
                     sdk::ToJson(sdk::ChangeMemberRoleRequest{role}));
}

Result<void> Client::RemoveMember(const std::string& org_id, const std::string& user_id) {
  return del("/api/orgs/" + PathEscape(org_id) + "/members/" + PathEscape(user_id), 204);
}

Result<std::vector<sdk::Invitation>> Client::ListInvitations(const std::string& org_id) {
  return getList<sdk::Invitation>("/api/orgs/" + PathEscape(org_id) + "/invitations");
}

Result<sdk::Invitation> Client::CreateInvitation(const std::string& org_id, const std::string& role,
                                                 const std::string& email_hint) {
  sdk::Json body = sdk::ToJson(sdk::CreateInvitationRequest{role, email_hint});
  // Expects 201 for a created record, as Register and CreateAPIKey do.
  return then<sdk::Invitation>(postStatus("/api/orgs/" + PathEscape(org_id) + "/invitations", &body, 201));
}

Result<void> Client::RevokeInvitation(const std::string& org_id, const std::string& invitation_id) {
  // Both ids are escaped separately, so the slashes between the segments stay as written.
  return del("/api/orgs/" + PathEscape(org_id) + "/invitations/" + PathEscape(invitation_id), 204);
}

// Yields APIKeyMeta records, a different type from the CreateAPIKeyResponse that CreateAPIKey
// returns, so a listing can't stand in for the creation reply.
Result<std::vector<sdk::APIKeyMeta>> Client::ListAPIKeys(const std::string& org_id) {
  return getList<sdk::APIKeyMeta>("/api/orgs/" + PathEscape(org_id) + "/api-keys");
}

Result<sdk::CreateAPIKeyResponse> Client::CreateAPIKey(const std::string& org_id, const std::string& name,
                                                       const std::string& role) {
  sdk::Json body = sdk::ToJson(sdk::CreateAPIKeyRequest{name, role});
  return then<sdk::CreateAPIKeyResponse>(postStatus("/api/orgs/" + PathEscape(org_id) + "/api-keys", &body, 201));
}

// Takes the key's id within the organisation, and a success carries no data back.
Result<void> Client::RevokeAPIKey(const std::string& org_id, const std::string& key_id) {
  return del("/api/orgs/" + PathEscape(org_id) + "/api-keys/" + PathEscape(key_id), 204);
}

}  // namespace tarvale::api
