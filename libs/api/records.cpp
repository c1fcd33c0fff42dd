/*
 * Maps the client's own records to their JSON form. Each Schema pairs a JSON key with a pointer to
 * the member that holds its value, and the macro lines at the end create the codec functions that
 * records.h declares. The schemas come first because those codecs are built on them. Other files
 * can then decode these records through the header without seeing the tables.
 */
#include "libs/api/records.h"

#include "libs/sdk/codec.h"

namespace tarvale::sdk::codec {
using namespace api;

template <>
struct Schema<CreateOrgResponse> {
  using R = CreateOrgResponse;
  // A member takes part in JSON through its Field entry here. A new member therefore needs an
  // entry as well as its declaration, or it has no key to be read from.
  static constexpr auto fields =
      std::make_tuple(Field{"org", &R::Org}, Field{"access_token", &R::AccessToken},
                      Field{"refresh_token", &R::RefreshToken}, Field{"expires_at", &R::ExpiresAt});
};
template <>
struct Schema<Member> {
  // The key is free text that the compiler cannot check against the member beside it. Email, Name
  // and Role are all strings, so a mixed-up pair would still build. kOmitEmpty is given field by
  // field, here for joined_at alone.
  static constexpr auto fields = std::make_tuple(
      Field{"user_id", &Member::UserID}, Field{"email", &Member::Email}, Field{"name", &Member::Name},
      Field{"role", &Member::Role}, Field{"joined_at", &Member::JoinedAt, kOmitEmpty});
};
template <>
struct Schema<ManifestMeta> {
  // A subset of the Manifest table below, with the same keys, because both records are read from
  // /api/manifests.
  static constexpr auto fields = std::make_tuple(Field{"id", &ManifestMeta::ID}, Field{"name", &ManifestMeta::Name},
                                                 Field{"slug", &ManifestMeta::Slug});
};
template <>
struct Schema<Manifest> {
  using M = Manifest;
  // Patch is bound as raw JSON, so the settings object needs no schema of its own here.
  static constexpr auto fields = std::make_tuple(
      Field{"id", &M::ID}, Field{"name", &M::Name}, Field{"slug", &M::Slug},
      Field{"stack_version_id", &M::StackVersionID}, Field{"patch", &M::Patch},
      Field{"auto_stop_minutes", &M::AutoStopMinutes, kOmitEmpty}, Field{"created_at", &M::CreatedAt},
      Field{"updated_at", &M::UpdatedAt});
};
template <>
struct Schema<NetworkProfile> {
  using N = NetworkProfile;
  // The rules are sdk::NetworkRule values, whose own fields are not described in this table.
  static constexpr auto fields = std::make_tuple(
      Field{"id", &N::ID}, Field{"name", &N::Name}, Field{"slug", &N::Slug}, Field{"description", &N::Description},
      Field{"default_action", &N::DefaultAction}, Field{"rules", &N::Rules}, Field{"is_builtin", &N::IsBuiltin},
      Field{"is_default", &N::IsDefault}, Field{"created_at", &N::CreatedAt});
};
template <>
struct Schema<Skill> {
  using S = Skill;
  static constexpr auto fields = std::make_tuple(
      Field{"id", &S::ID}, Field{"name", &S::Name}, Field{"slug", &S::Slug}, Field{"description", &S::Description},
      Field{"content", &S::Content}, Field{"is_enabled", &S::IsEnabled}, Field{"created_at", &S::CreatedAt});
};
template <>
struct Schema<LaunchedRun> {
  // LaunchMission treats an empty RunID as a failed launch, so this key has to match what the
  // server sends.
  static constexpr auto fields = std::make_tuple(Field{"run_id", &LaunchedRun::RunID},
                                                 Field{"status", &LaunchedRun::Status}, Field{"task", &LaunchedRun::Task});
};
template <>
struct Schema<Deputy> {
  static constexpr auto fields = std::make_tuple(
      Field{"slug", &Deputy::Slug}, Field{"name", &Deputy::Name}, Field{"description", &Deputy::Description},
      Field{"state", &Deputy::State}, Field{"mission_count", &Deputy::MissionCount});
};
template <>
struct Schema<DeputyMission> {
  // ActiveVersion is bound as an optional, which leaves room for a mission that has no version.
  static constexpr auto fields =
      std::make_tuple(Field{"slug", &DeputyMission::Slug}, Field{"name", &DeputyMission::Name},
                      Field{"stage", &DeputyMission::Stage}, Field{"active_version", &DeputyMission::ActiveVersion});
};
template <>
struct Schema<EngagementAttach> {
  using E = EngagementAttach;
  // ExpiresAt is bound to "window_expires_at", the one key in this table that is not simply the
  // member's name in lower case with underscores. Renaming the key to match the member would break
  // decoding.
  static constexpr auto fields = std::make_tuple(
      Field{"engagement_id", &E::EngagementID}, Field{"run_id", &E::RunID}, Field{"attach_token", &E::AttachToken},
      Field{"attached_at", &E::AttachedAt}, Field{"window_expires_at", &E::ExpiresAt});
};

}  // namespace tarvale::sdk::codec

namespace tarvale::api {

// These lines stand in tarvale::api, the namespace of the records and of the matching declarations
// in records.h. A further record following this pattern needs a Schema above, a line here and a
// declaration in the header.
TARVALE_SDK_CODEC(CreateOrgResponse)
TARVALE_SDK_CODEC(Member)
TARVALE_SDK_CODEC(ManifestMeta)
TARVALE_SDK_CODEC(Manifest)
TARVALE_SDK_CODEC(NetworkProfile)
TARVALE_SDK_CODEC(Skill)
TARVALE_SDK_CODEC(LaunchedRun)
TARVALE_SDK_CODEC(Deputy)
TARVALE_SDK_CODEC(DeputyMission)
TARVALE_SDK_CODEC(EngagementAttach)

}  // namespace tarvale::api
