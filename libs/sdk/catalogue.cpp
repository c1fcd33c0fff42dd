/*
 * Maps the catalogue, credential and integration records to JSON and back. Each Schema
 * specialisation ties JSON keys to member pointers, and the macros at the end turn those tables
 * into ToJson and FromJson, which run EncodeRecord and DecodeRecord over them. The tables have to
 * stand before the macros, because the macro bodies instantiate the codec templates and those look
 * up Schema for the record and its nested records. Keys are written in table order, and a key
 * marked kOmitEmpty is left out when its member is empty.
 */
#include "libs/sdk/catalogue.h"

#include "libs/sdk/codec.h"

namespace tarvale::sdk {
namespace codec {

// Port 0 is left out, but an empty Domains is still written: a rule with Protocol "tcp", Action
// "deny" and nothing else gives {"protocol":"tcp","domains":[],"action":"deny"}.
template <>
struct Schema<NetworkRule> {
  using R = NetworkRule;
  static constexpr auto fields = std::make_tuple(
      Field{"protocol", &R::Protocol}, Field{"port", &R::Port, kOmitEmpty}, Field{"domains", &R::Domains},
      Field{"action", &R::Action}, Field{"tools", &R::Tools, kOmitEmpty});
};

// Tool, mode and pattern are written even when empty. A false is_builtin and zero timestamps
// vanish, and decoding without them yields the same defaults.
template <>
struct Schema<ToolRule> {
  using R = ToolRule;
  static constexpr auto fields = std::make_tuple(
      Field{"id", &R::ID, kOmitEmpty}, Field{"org_id", &R::OrgID, kOmitEmpty},
      Field{"name", &R::Name, kOmitEmpty}, Field{"slug", &R::Slug, kOmitEmpty},
      Field{"description", &R::Description, kOmitEmpty}, Field{"tool", &R::Tool}, Field{"mode", &R::Mode},
      Field{"pattern", &R::Pattern}, Field{"is_builtin", &R::IsBuiltin, kOmitEmpty},
      Field{"created_at", &R::CreatedAt, kOmitEmpty}, Field{"updated_at", &R::UpdatedAt, kOmitEmpty});
};

template <>
struct Schema<TargetRule> {
  using R = TargetRule;
  static constexpr auto fields = std::make_tuple(
      Field{"id", &R::ID, kOmitEmpty}, Field{"tool", &R::Tool}, Field{"resolver", &R::Resolver},
      Field{"mode", &R::Mode}, Field{"match", &R::Match}, Field{"description", &R::Description, kOmitEmpty});
};

// An empty Rules is written as [], while an empty TargetRules drops its key.
template <>
struct Schema<ToolPolicy> {
  using P = ToolPolicy;
  static constexpr auto fields = std::make_tuple(
      Field{"id", &P::ID, kOmitEmpty}, Field{"org_id", &P::OrgID, kOmitEmpty},
      Field{"name", &P::Name, kOmitEmpty}, Field{"slug", &P::Slug, kOmitEmpty}, Field{"rules", &P::Rules},
      Field{"target_rules", &P::TargetRules, kOmitEmpty}, Field{"created_at", &P::CreatedAt, kOmitEmpty},
      Field{"updated_at", &P::UpdatedAt, kOmitEmpty});
};

// For the optional members, empty means unset: a ShareCount of 0 is still written as 0 and a
// CanManage of false as false.
template <>
struct Schema<CredentialMeta> {
  using C = CredentialMeta;
  static constexpr auto fields = std::make_tuple(
      Field{"id", &C::ID}, Field{"name", &C::Name}, Field{"display_name", &C::DisplayName},
      Field{"slug", &C::Slug}, Field{"type", &C::Type}, Field{"scope", &C::Scope},
      Field{"owner_scope", &C::OwnerScope}, Field{"owner_id", &C::OwnerID},
      Field{"owner_name", &C::OwnerName, kOmitEmpty}, Field{"access_via", &C::AccessVia, kOmitEmpty},
      Field{"access_via_team_name", &C::AccessViaTeamName, kOmitEmpty},
      Field{"access", &C::Access, kOmitEmpty}, Field{"share_count", &C::ShareCount, kOmitEmpty},
      Field{"can_manage", &C::CanManage, kOmitEmpty}, Field{"acts_as_person", &C::ActsAsPerson},
      Field{"vault_connection_id", &C::VaultConnectionID, kOmitEmpty}, Field{"source", &C::Source},
      Field{"status", &C::Status}, Field{"version", &C::Version}, Field{"created_at", &C::CreatedAt},
      Field{"last_used_at", &C::LastUsedAt, kOmitEmpty},
      Field{"status_changed_at", &C::StatusChangedAt, kOmitEmpty});
};

template <>
struct Schema<Integration> {
  using I = Integration;
  static constexpr auto fields = std::make_tuple(
      Field{"name", &I::Name}, Field{"display_name", &I::DisplayName}, Field{"auth_type", &I::AuthType},
      Field{"connected", &I::Connected}, Field{"connected_at", &I::ConnectedAt, kOmitEmpty},
      Field{"status", &I::Status}, Field{"status_changed_at", &I::StatusChangedAt, kOmitEmpty});
};

template <>
struct Schema<StoreCredentialRequest> {
  using R = StoreCredentialRequest;
  static constexpr auto fields =
      std::make_tuple(Field{"name", &R::Name}, Field{"display_name", &R::DisplayName, kOmitEmpty},
                      Field{"type", &R::Type}, Field{"value", &R::Value});
};

}  // namespace codec

TARVALE_SDK_CODEC(NetworkRule)
TARVALE_SDK_CODEC(ToolRule)
TARVALE_SDK_CODEC(TargetRule)
TARVALE_SDK_CODEC(ToolPolicy)
TARVALE_SDK_CODEC(CredentialMeta)
TARVALE_SDK_CODEC(Integration)
TARVALE_SDK_CODEC(StoreCredentialRequest)

}  // namespace tarvale::sdk
