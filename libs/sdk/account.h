// Account and organisation records exchanged with the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/rfc3339.h"
#include "libs/sdk/json.h"

namespace tarvale::sdk {

// Only "owner", "admin" and "member" are valid; other received values pass through.
using Role = std::string;
bool IsValidRole(std::string_view role);

struct UserPreferences {
  std::string DefaultManifestID;
};

struct UserInfo {
  std::string ID;
  std::string Email;
  std::string Name;
  std::string OrgID;
  // The type is written out because a member declared as "Role Role" would change what the name
  // means inside the struct, which compilers may reject.
  std::string Role;  // a Role
  // Unset and an empty string are different values here.
  std::optional<std::string> LastActiveOrgID;
  UserPreferences Preferences;
};

struct OrgMembership {
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Role;
};

// ExpiresAt stays text, unlike the Time members of the records below, so code that compares it
// with a clock must parse it first.
struct AuthResponse {
  std::string Token;
  std::string ExpiresAt;  // RFC 3339 text, kept as sent
  UserInfo User;
  std::string RefreshToken;
  // Absence is an unset optional here, but an empty vector for Memberships.
  std::optional<OrgMembership> ActiveOrg;
  std::vector<OrgMembership> Memberships;
};

struct Organization {
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Plan;
  Time CreatedAt;
  // Unset while no deletion time is given; test it before use.
  std::optional<Time> DeletedAt;
};

// ConsumedAt and RevokedAt are independent optionals: nothing in the type stops both from being
// set, and neither says whether ExpiresAt has passed.
struct Invitation {
  std::string ID;
  std::string OrgID;
  std::string Role;
  std::string TargetEmailHint;
  Time ExpiresAt;
  std::optional<Time> ConsumedAt;
  std::optional<Time> RevokedAt;
  std::string CreatedBy;
  Time CreatedAt;
  std::string AcceptURL;
};

// Describes a key without holding its secret, which only CreateAPIKeyResponse adds.
struct APIKeyMeta {
  std::string ID;
  std::string Name;
  std::string Role;
  std::string CreatedBy;
  Time CreatedAt;
  std::optional<Time> LastUsedAt;
  std::optional<Time> ExpiresAt;
  std::optional<Time> RevokedAt;
};

// The metadata keys and the secret "key" in one flat object.
struct CreateAPIKeyResponse : APIKeyMeta {
  // Copying the response into a plain APIKeyMeta drops this member, which is a way to keep the
  // metadata without the secret.
  std::string Key;
};

struct LoginRequest {
  std::string Email;
  std::string Password;
};

struct RegisterRequest {
  std::string Email;
  std::string Password;
  std::string Name;
  std::string InvitationToken;
};

struct SwitchOrgRequest {
  std::string OrgID;
};

struct CreateOrgRequest {
  std::string Name;
  std::string Slug;
};

// Set only what should change: Name set and Slug unset describes a rename that keeps the slug.
struct UpdateOrgRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Slug;
};

struct ChangeMemberRoleRequest {
  std::string Role;
};

struct CreateInvitationRequest {
  std::string Role;
  std::string TargetEmailHint;
};

// Role is plain text here too, so a misspelt one is not caught by the type; IsValidRole can check
// it first.
struct CreateAPIKeyRequest {
  std::string Name;
  std::string Role;
};

// Each line needs its matching TARVALE_SDK_CODEC line in account.cpp. They follow the structs
// because the type names must already be declared.
TARVALE_SDK_DECLARE_CODEC(UserPreferences)
TARVALE_SDK_DECLARE_CODEC(UserInfo)
TARVALE_SDK_DECLARE_CODEC(OrgMembership)
TARVALE_SDK_DECLARE_CODEC(AuthResponse)
TARVALE_SDK_DECLARE_CODEC(Organization)
TARVALE_SDK_DECLARE_CODEC(Invitation)
TARVALE_SDK_DECLARE_CODEC(APIKeyMeta)
TARVALE_SDK_DECLARE_CODEC(CreateAPIKeyResponse)
TARVALE_SDK_DECLARE_CODEC(LoginRequest)
TARVALE_SDK_DECLARE_CODEC(RegisterRequest)
TARVALE_SDK_DECLARE_CODEC(SwitchOrgRequest)
TARVALE_SDK_DECLARE_CODEC(CreateOrgRequest)
TARVALE_SDK_DECLARE_CODEC(UpdateOrgRequest)
TARVALE_SDK_DECLARE_CODEC(ChangeMemberRoleRequest)
TARVALE_SDK_DECLARE_CODEC(CreateInvitationRequest)
TARVALE_SDK_DECLARE_CODEC(CreateAPIKeyRequest)

}  // namespace tarvale::sdk
