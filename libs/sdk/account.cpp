/*
 * Maps the account records to JSON through one table per type, which pairs each key with a pointer
 * to the member that holds it. The TARVALE_SDK_CODEC lines at the end name the same types as the
 * declarations in the header. A new record therefore needs its struct, a Schema, and a line in
 * both lists. All std::optional members here carry kOmitEmpty, as do some plain ones.
 */
#include "libs/sdk/account.h"

#include "libs/sdk/codec.h"

namespace tarvale::sdk {

// The match is exact: "Owner" and the empty string are both refused. The tables below don't call
// it, so a caller that needs a valid role must check for itself.
bool IsValidRole(std::string_view role) { return role == "owner" || role == "admin" || role == "member"; }

namespace codec {
// The quoted key is the wire name and the pointer the C++ side: renaming the member leaves the
// JSON alone, while editing the string changes the protocol.
template <>
struct Schema<UserPreferences> {
  static constexpr auto fields =
      std::make_tuple(Field{"default_manifest_id", &UserPreferences::DefaultManifestID, kOmitEmpty});
};
// preferences is a nested object with its own table above. It has no kOmitEmpty, unlike role and
// last_active_org_id.
template <>
struct Schema<UserInfo> {
  static constexpr auto fields = std::make_tuple(
      Field{"id", &UserInfo::ID}, Field{"email", &UserInfo::Email}, Field{"name", &UserInfo::Name},
      Field{"org_id", &UserInfo::OrgID}, Field{"role", &UserInfo::Role, kOmitEmpty},
      Field{"last_active_org_id", &UserInfo::LastActiveOrgID, kOmitEmpty},
      Field{"preferences", &UserInfo::Preferences});
};
template <>
struct Schema<OrgMembership> {
  static constexpr auto fields =
      std::make_tuple(Field{"id", &OrgMembership::ID}, Field{"slug", &OrgMembership::Slug},
                      Field{"name", &OrgMembership::Name}, Field{"role", &OrgMembership::Role});
};
// active_org and memberships both hold OrgMembership records, so a key added to that table shows
// up in both places.
template <>
struct Schema<AuthResponse> {
  static constexpr auto fields = std::make_tuple(
      Field{"token", &AuthResponse::Token}, Field{"expires_at", &AuthResponse::ExpiresAt},
      Field{"user", &AuthResponse::User}, Field{"refresh_token", &AuthResponse::RefreshToken, kOmitEmpty},
      Field{"active_org", &AuthResponse::ActiveOrg, kOmitEmpty},
      Field{"memberships", &AuthResponse::Memberships, kOmitEmpty});
};
template <>
struct Schema<Organization> {
  static constexpr auto fields = std::make_tuple(
      Field{"id", &Organization::ID}, Field{"slug", &Organization::Slug}, Field{"name", &Organization::Name},
      Field{"plan", &Organization::Plan}, Field{"created_at", &Organization::CreatedAt},
      Field{"deleted_at", &Organization::DeletedAt, kOmitEmpty});
};
// created_at has kOmitEmpty here although its member is a plain Time; in Organization and
// APIKeyMeta the same key goes without it.
template <>
struct Schema<Invitation> {
  static constexpr auto fields = std::make_tuple(
      Field{"id", &Invitation::ID}, Field{"org_id", &Invitation::OrgID}, Field{"role", &Invitation::Role},
      Field{"target_email_hint", &Invitation::TargetEmailHint, kOmitEmpty},
      Field{"expires_at", &Invitation::ExpiresAt},
      Field{"consumed_at", &Invitation::ConsumedAt, kOmitEmpty},
      Field{"revoked_at", &Invitation::RevokedAt, kOmitEmpty},
      Field{"created_by", &Invitation::CreatedBy, kOmitEmpty},
      Field{"created_at", &Invitation::CreatedAt, kOmitEmpty},
      Field{"accept_url", &Invitation::AcceptURL, kOmitEmpty});
};
// Also the first part of the CreateAPIKeyResponse table, so a change here alters both records.
template <>
struct Schema<APIKeyMeta> {
  static constexpr auto fields = std::make_tuple(
      Field{"id", &APIKeyMeta::ID}, Field{"name", &APIKeyMeta::Name}, Field{"role", &APIKeyMeta::Role},
      Field{"created_by", &APIKeyMeta::CreatedBy, kOmitEmpty}, Field{"created_at", &APIKeyMeta::CreatedAt},
      Field{"last_used_at", &APIKeyMeta::LastUsedAt, kOmitEmpty},
      Field{"expires_at", &APIKeyMeta::ExpiresAt, kOmitEmpty},
      Field{"revoked_at", &APIKeyMeta::RevokedAt, kOmitEmpty});
};
// Joins the eight metadata entries and "key" into nine entries at one level, without a nested
// object. Pointers to APIKeyMeta members also work on the derived type. The APIKeyMeta table must
// stay above, because its fields are read here.
template <>
struct Schema<CreateAPIKeyResponse> {
  static constexpr auto fields = std::tuple_cat(
      Schema<APIKeyMeta>::fields, std::make_tuple(Field{"key", &CreateAPIKeyResponse::Key}));
};
template <>
struct Schema<LoginRequest> {
  static constexpr auto fields =
      std::make_tuple(Field{"email", &LoginRequest::Email}, Field{"password", &LoginRequest::Password});
};
// Only the name and the invitation token have kOmitEmpty; email and password do not.
template <>
struct Schema<RegisterRequest> {
  static constexpr auto fields = std::make_tuple(
      Field{"email", &RegisterRequest::Email}, Field{"password", &RegisterRequest::Password},
      Field{"name", &RegisterRequest::Name, kOmitEmpty},
      Field{"invitation_token", &RegisterRequest::InvitationToken, kOmitEmpty});
};
template <>
struct Schema<SwitchOrgRequest> {
  static constexpr auto fields = std::make_tuple(Field{"org_id", &SwitchOrgRequest::OrgID});
};
template <>
struct Schema<CreateOrgRequest> {
  static constexpr auto fields =
      std::make_tuple(Field{"name", &CreateOrgRequest::Name}, Field{"slug", &CreateOrgRequest::Slug});
};
// Both members are optional, so "leave unchanged" (unset) can be told apart from an empty string.
template <>
struct Schema<UpdateOrgRequest> {
  static constexpr auto fields = std::make_tuple(Field{"name", &UpdateOrgRequest::Name, kOmitEmpty},
                                                 Field{"slug", &UpdateOrgRequest::Slug, kOmitEmpty});
};
template <>
struct Schema<ChangeMemberRoleRequest> {
  static constexpr auto fields = std::make_tuple(Field{"role", &ChangeMemberRoleRequest::Role});
};
// The role is listed without kOmitEmpty, the hint with it.
template <>
struct Schema<CreateInvitationRequest> {
  static constexpr auto fields =
      std::make_tuple(Field{"role", &CreateInvitationRequest::Role},
                      Field{"target_email_hint", &CreateInvitationRequest::TargetEmailHint, kOmitEmpty});
};
template <>
struct Schema<CreateAPIKeyRequest> {
  static constexpr auto fields =
      std::make_tuple(Field{"name", &CreateAPIKeyRequest::Name}, Field{"role", &CreateAPIKeyRequest::Role});
};
}  // namespace codec

// These lines come after all the tables because a template specialisation must be declared before
// the first use that would instantiate it. They stand outside namespace codec, next to the record
// types.
TARVALE_SDK_CODEC(UserPreferences)
TARVALE_SDK_CODEC(UserInfo)
TARVALE_SDK_CODEC(OrgMembership)
TARVALE_SDK_CODEC(AuthResponse)
TARVALE_SDK_CODEC(Organization)
TARVALE_SDK_CODEC(Invitation)
TARVALE_SDK_CODEC(APIKeyMeta)
TARVALE_SDK_CODEC(CreateAPIKeyResponse)
TARVALE_SDK_CODEC(LoginRequest)
TARVALE_SDK_CODEC(RegisterRequest)
TARVALE_SDK_CODEC(SwitchOrgRequest)
TARVALE_SDK_CODEC(CreateOrgRequest)
TARVALE_SDK_CODEC(UpdateOrgRequest)
TARVALE_SDK_CODEC(ChangeMemberRoleRequest)
TARVALE_SDK_CODEC(CreateInvitationRequest)
TARVALE_SDK_CODEC(CreateAPIKeyRequest)

}  // namespace tarvale::sdk
