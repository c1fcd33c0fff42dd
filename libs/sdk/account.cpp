#include "libs/sdk/account.h"

#include <nlohmann/json.hpp>

namespace tarvale::sdk {

bool IsValidRole(const Role& role) { return role == "owner" || role == "admin" || role == "member"; }

Json ToJson(const UserInfo& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["email"] = v.Email;
  j["name"] = v.Name;
  j["org_id"] = v.OrgID;
  PutOmitEmpty(j, "role", v.Role);
  if (v.LastActiveOrgID) j["last_active_org_id"] = *v.LastActiveOrgID;
  Json prefs = Json::object();
  PutOmitEmpty(prefs, "default_manifest_id", v.Preferences.DefaultManifestID);
  j["preferences"] = std::move(prefs);
  return j;
}

void FromJson(const Json& j, UserInfo& v) {
  Read(j, "id", v.ID);
  Read(j, "email", v.Email);
  Read(j, "name", v.Name);
  Read(j, "org_id", v.OrgID);
  Read(j, "role", v.Role);
  Read(j, "last_active_org_id", v.LastActiveOrgID);
  if (auto it = j.find("preferences"); it != j.end() && !it->is_null()) {
    Read(*it, "default_manifest_id", v.Preferences.DefaultManifestID);
  }
}

Json ToJson(const OrgMembership& v) {
  return Json{{"id", v.ID}, {"slug", v.Slug}, {"name", v.Name}, {"role", v.Role}};
}

void FromJson(const Json& j, OrgMembership& v) {
  Read(j, "id", v.ID);
  Read(j, "slug", v.Slug);
  Read(j, "name", v.Name);
  Read(j, "role", v.Role);
}

Json ToJson(const AuthResponse& v) {
  Json j = Json::object();
  j["token"] = v.Token;
  j["expires_at"] = v.ExpiresAt;
  j["user"] = ToJson(v.User);
  PutOmitEmpty(j, "refresh_token", v.RefreshToken);
  if (v.ActiveOrg) j["active_org"] = ToJson(*v.ActiveOrg);
  if (!v.Memberships.empty()) {
    Json list = Json::array();
    for (const auto& m : v.Memberships) list.push_back(ToJson(m));
    j["memberships"] = std::move(list);
  }
  return j;
}

void FromJson(const Json& j, AuthResponse& v) {
  Read(j, "token", v.Token);
  Read(j, "expires_at", v.ExpiresAt);
  if (auto it = j.find("user"); it != j.end() && !it->is_null()) FromJson(*it, v.User);
  Read(j, "refresh_token", v.RefreshToken);
  if (auto it = j.find("active_org"); it != j.end() && !it->is_null()) {
    v.ActiveOrg.emplace();
    FromJson(*it, *v.ActiveOrg);
  }
  if (auto it = j.find("memberships"); it != j.end() && !it->is_null()) {
    for (const auto& m : *it) FromJson(m, v.Memberships.emplace_back());
  }
}

}  // namespace tarvale::sdk
