#include "libs/sdk/space.h"

#include "libs/sdk/codec.h"

namespace tarvale::sdk {
namespace codec {

template <>
struct Schema<Toleration> {
  static constexpr auto fields = std::make_tuple(
      Field{"key", &Toleration::Key, kOmitEmpty}, Field{"operator", &Toleration::Operator, kOmitEmpty},
      Field{"value", &Toleration::Value, kOmitEmpty}, Field{"effect", &Toleration::Effect, kOmitEmpty});
};

template <>
struct Schema<ComputeSpec> {
  using C = ComputeSpec;
  static constexpr auto fields = std::make_tuple(
      Field{"class_id", &C::ClassID, kOmitEmpty}, Field{"class_name", &C::ClassName, kOmitEmpty},
      Field{"qos_class", &C::QoSClass, kOmitEmpty}, Field{"cpu_request", &C::CPURequest, kOmitEmpty},
      Field{"cpu_limit", &C::CPULimit, kOmitEmpty}, Field{"memory_request", &C::MemoryRequest, kOmitEmpty},
      Field{"memory_limit", &C::MemoryLimit, kOmitEmpty},
      Field{"ephemeral_request", &C::EphemeralRequest, kOmitEmpty},
      Field{"ephemeral_limit", &C::EphemeralLimit, kOmitEmpty},
      Field{"storage_mode", &C::StorageMode, kOmitEmpty},
      Field{"storage_class_name", &C::StorageClassName, kOmitEmpty},
      Field{"gpu_count", &C::GPUCount, kOmitEmpty}, Field{"gpu_class", &C::GPUClass, kOmitEmpty},
      Field{"node_selector", &C::NodeSelector, kOmitEmpty}, Field{"tolerations", &C::Tolerations, kOmitEmpty},
      Field{"runtime_class", &C::RuntimeClass, kOmitEmpty});
};

template <>
struct Schema<Space> {
  using S = Space;
  static constexpr auto fields = std::make_tuple(
      Field{"id", &S::ID}, Field{"org_id", &S::OrgID}, Field{"org_slug", &S::OrgSlug, kOmitEmpty},
      Field{"user_id", &S::UserID}, Field{"user_name", &S::UserName, kOmitEmpty}, Field{"name", &S::Name},
      Field{"slug", &S::Slug}, Field{"state", &S::State}, Field{"manifest_id", &S::ManifestID, kOmitEmpty},
      Field{"manifest_owner_scope", &S::ManifestOwnerScope, kOmitEmpty},
      Field{"manifest_owner_id", &S::ManifestOwnerID, kOmitEmpty}, Field{"manifest", &S::Manifest},
      Field{"pod_name", &S::PodName, kOmitEmpty}, Field{"pod_namespace", &S::PodNamespace, kOmitEmpty},
      Field{"preview_code", &S::PreviewCode, kOmitEmpty}, Field{"created_at", &S::CreatedAt},
      Field{"started_at", &S::StartedAt, kOmitEmpty}, Field{"stopped_at", &S::StoppedAt, kOmitEmpty},
      Field{"archived_at", &S::ArchivedAt, kOmitEmpty},
      Field{"last_activity_at", &S::LastActivityAt, kOmitEmpty},
      Field{"state_changed_at", &S::StateChangedAt, kOmitEmpty},
      Field{"auto_stop_minutes", &S::AutoStopMinutes},
      Field{"space_volume_id", &S::SpaceVolumeID, kOmitEmpty},
      Field{"last_stop_reason", &S::LastStopReason, kOmitEmpty},
      Field{"last_error", &S::LastError, kOmitEmpty}, Field{"provision_count", &S::ProvisionCount},
      Field{"auto_resume", &S::AutoResume}, Field{"persisted_bytes", &S::PersistedBytes, kOmitEmpty},
      Field{"last_synced_at", &S::LastSyncedAt, kOmitEmpty},
      Field{"network_default_action", &S::NetworkDefaultAction, kOmitEmpty},
      Field{"headless", &S::Headless, kOmitEmpty}, Field{"run_id", &S::RunID, kOmitEmpty},
      Field{"last_node_name", &S::LastNodeName, kOmitEmpty}, Field{"restart_count", &S::RestartCount},
      Field{"last_oom_at", &S::LastOOMAt, kOmitEmpty},
      Field{"pending_compute", &S::PendingCompute, kOmitEmpty});
};

template <>
struct Schema<ConnectResponse> {
  static constexpr auto fields =
      std::make_tuple(Field{"ws_url", &ConnectResponse::WSUrl}, Field{"token", &ConnectResponse::Token},
                      Field{"expires_at", &ConnectResponse::ExpiresAt});
};

template <>
struct Schema<PortInfo> {
  static constexpr auto fields = std::make_tuple(
      Field{"port", &PortInfo::Port}, Field{"pid", &PortInfo::PID, kOmitEmpty},
      Field{"process", &PortInfo::Process, kOmitEmpty}, Field{"scheme", &PortInfo::Scheme, kOmitEmpty});
};

template <>
struct Schema<ProgressEvent> {
  using P = ProgressEvent;
  static constexpr auto fields = std::make_tuple(
      Field{"step", &P::Step}, Field{"status", &P::Status}, Field{"detail", &P::Detail, kOmitEmpty},
      Field{"diagnostic", &P::Diagnostic, kOmitEmpty}, Field{"pct", &P::Pct, kOmitEmpty},
      Field{"ms", &P::Ms, kOmitEmpty}, Field{"error", &P::Error, kOmitEmpty});
};

template <>
struct Schema<CreateSpaceRequest> {
  using R = CreateSpaceRequest;
  static constexpr auto fields =
      std::make_tuple(Field{"name", &R::Name}, Field{"manifest_id", &R::ManifestID},
                      Field{"from_volume", &R::FromVolume, kOmitEmpty},
                      Field{"compute_class_id", &R::ComputeClassID, kOmitEmpty});
};

template <>
struct Schema<StopSpaceRequest> {
  static constexpr auto fields = std::make_tuple(Field{"reason", &StopSpaceRequest::Reason, kOmitEmpty});
};

template <>
struct Schema<ResumeSpaceRequest> {
  static constexpr auto fields =
      std::make_tuple(Field{"manifest_id", &ResumeSpaceRequest::ManifestID, kOmitEmpty});
};

}  // namespace codec

TARVALE_SDK_CODEC(Toleration)
TARVALE_SDK_CODEC(ComputeSpec)
TARVALE_SDK_CODEC(Space)
TARVALE_SDK_CODEC(ConnectResponse)
TARVALE_SDK_CODEC(PortInfo)
TARVALE_SDK_CODEC(ProgressEvent)
TARVALE_SDK_CODEC(CreateSpaceRequest)
TARVALE_SDK_CODEC(StopSpaceRequest)
TARVALE_SDK_CODEC(ResumeSpaceRequest)

}  // namespace tarvale::sdk
