// Catalogue, credentials and integrations.
#include <nlohmann/json.hpp>

#include "libs/api/client.h"
#include "libs/base/strings.h"

namespace tarvale::api {

// Reads the same endpoint as ListManifestsFull. The record type alone decides which fields are
// picked out of the reply, so this one yields just id, name and slug.
Result<std::vector<ManifestMeta>> Client::ListManifests() { return getList<ManifestMeta>("/api/manifests"); }
Result<std::vector<Manifest>> Client::ListManifestsFull() { return getList<Manifest>("/api/manifests"); }
// The id becomes one segment of the path, so it goes through PathEscape before it is joined.
Result<Manifest> Client::GetManifest(const std::string& id) { return getRecord<Manifest>("/api/manifests/" + PathEscape(id)); }

Result<std::vector<NetworkProfile>> Client::ListNetworkProfiles() {
  return getList<NetworkProfile>("/api/network-profiles");
}
Result<NetworkProfile> Client::GetNetworkProfile(const std::string& id) {
  return getRecord<NetworkProfile>("/api/network-profiles/" + PathEscape(id));
}

Result<std::vector<sdk::ToolPolicy>> Client::ListToolPolicies() {
  return getList<sdk::ToolPolicy>("/api/tool-policies");
}
Result<sdk::ToolPolicy> Client::GetToolPolicy(const std::string& id) {
  return getRecord<sdk::ToolPolicy>("/api/tool-policies/" + PathEscape(id));
}

Result<std::vector<Skill>> Client::ListSkills() { return getList<Skill>("/api/skills"); }
Result<Skill> Client::GetSkill(const std::string& id) { return getRecord<Skill>("/api/skills/" + PathEscape(id)); }

Result<std::vector<sdk::CredentialMeta>> Client::ListCredentials() {
  return getList<sdk::CredentialMeta>("/api/credentials");
}

// Succeeds on status 201 alone; done() then drops the reply body, so the caller learns that the
// credential was stored but gets no record back.
Result<void> Client::AddCredential(const std::string& name, const std::string& display_name,
                                   const std::string& type, const std::string& value) {
  // The braces fill StoreCredentialRequest by position. All four values are strings, so swapping
  // two of them would still compile.
  sdk::Json body = sdk::ToJson(sdk::StoreCredentialRequest{name, display_name, type, value});
  return done(postStatus("/api/credentials", &body, 201));
}

Result<std::vector<sdk::Integration>> Client::ListIntegrations() {
  // Integrations are served under /api/connections, so the path does not follow the method's name.
  return getList<sdk::Integration>("/api/connections");
}

}  // namespace tarvale::api
