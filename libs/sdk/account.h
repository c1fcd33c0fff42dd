// Account and organisation records exchanged with the service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libs/sdk/json.h"

namespace tarvale::sdk {

// Only "owner", "admin" and "member" are valid; other received values pass through.
using Role = std::string;
bool IsValidRole(const Role& role);

struct UserPreferences {
  std::string DefaultManifestID;
};

struct UserInfo {
  std::string ID;
  std::string Email;
  std::string Name;
  std::string OrgID;
  std::string Role;  // a Role value
  std::optional<std::string> LastActiveOrgID;
  UserPreferences Preferences;
};

struct OrgMembership {
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Role;  // a Role value
};

struct AuthResponse {
  std::string Token;
  std::string ExpiresAt;
  UserInfo User;
  std::string RefreshToken;
  std::optional<OrgMembership> ActiveOrg;
  std::vector<OrgMembership> Memberships;
};

Json ToJson(const UserInfo& v);
void FromJson(const Json& j, UserInfo& v);
Json ToJson(const OrgMembership& v);
void FromJson(const Json& j, OrgMembership& v);
Json ToJson(const AuthResponse& v);
void FromJson(const Json& j, AuthResponse& v);

}  // namespace tarvale::sdk
