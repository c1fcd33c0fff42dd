#include "libs/sdk/run.h"

#include "libs/sdk/codec.h"

namespace tarvale::sdk {
namespace codec {

template <>
struct Schema<Run> {
  using R = Run;
  static constexpr auto fields = std::make_tuple(
      Field{"id", &R::ID}, Field{"org_id", &R::OrgID}, Field{"user_id", &R::UserID, kOmitEmpty},
      Field{"space_id", &R::SpaceID, kOmitEmpty}, Field{"status", &R::State},
      Field{"manifest_id", &R::ManifestID}, Field{"driver", &R::Driver}, Field{"driver_mode", &R::DriverMode},
      Field{"permission_mode", &R::PermissionMode, kOmitEmpty}, Field{"runtime", &R::Runtime},
      Field{"trigger", &R::Trigger}, Field{"task", &R::Task}, Field{"output_mode", &R::OutputMode},
      Field{"keep_on_failure", &R::KeepOnFailure},
      Field{"compute_class_id", &R::ComputeClassID, kOmitEmpty}, Field{"timeout_secs", &R::TimeoutSecs},
      Field{"timeout_added_secs", &R::TimeoutAddedSecs},
      Field{"timeout_paused_secs", &R::TimeoutPausedSecs},
      Field{"timeout_paused_at", &R::TimeoutPausedAt},
      Field{"timeout_deadline_at", &R::TimeoutDeadlineAt},
      Field{"timeout_remaining_secs", &R::TimeoutRemainingSecs},
      Field{"timeout_cap_at", &R::TimeoutCapAt}, Field{"stop_reason", &R::StopReason, kOmitEmpty},
      Field{"exit_code", &R::ExitCode, kOmitEmpty}, Field{"output", &R::Output, kOmitEmpty},
      Field{"output_truncated", &R::OutputTruncated, kOmitEmpty}, Field{"usage", &R::Usage, kOmitEmpty},
      Field{"error", &R::Error, kOmitEmpty}, Field{"transcript_ref", &R::TranscriptRef, kOmitEmpty},
      Field{"agent_session_id", &R::AgentSessionID, kOmitEmpty},
      Field{"session_recording_ref", &R::SessionRecordingRef, kOmitEmpty},
      Field{"work_dir", &R::WorkDir, kOmitEmpty},
      Field{"continues_run_id", &R::ContinuesRunID, kOmitEmpty},
      Field{"continuation_depth", &R::ContinuationDepth, kOmitEmpty},
      Field{"logical_run_id", &R::LogicalRunID}, Field{"continuation_kind", &R::ContinuationKind},
      Field{"created_at", &R::CreatedAt}, Field{"started_at", &R::StartedAt, kOmitEmpty},
      Field{"completed_at", &R::CompletedAt, kOmitEmpty});
};

template <>
struct Schema<RunEvent> {
  using E = RunEvent;
  static constexpr auto fields = std::make_tuple(
      Field{"kind", &E::Kind}, Field{"stream", &E::Stream, kOmitEmpty}, Field{"text", &E::Text, kOmitEmpty},
      Field{"from", &E::From, kOmitEmpty}, Field{"id", &E::ID, kOmitEmpty},
      Field{"data", &E::Data, kOmitEmpty}, Field{"seq", &E::Seq}, Field{"dropped", &E::Dropped, kOmitEmpty},
      Field{"unit", &E::Unit, kOmitEmpty});
};

template <>
struct Schema<CreateRunRequest> {
  using R = CreateRunRequest;
  static constexpr auto fields = std::make_tuple(
      Field{"manifest_id", &R::ManifestID}, Field{"task", &R::Task}, Field{"runtime", &R::Runtime, kOmitEmpty},
      Field{"driver_mode", &R::DriverMode, kOmitEmpty},
      Field{"permission_mode", &R::PermissionMode, kOmitEmpty},
      Field{"output_mode", &R::OutputMode, kOmitEmpty}, Field{"timeout_secs", &R::TimeoutSecs, kOmitEmpty},
      Field{"compute_class_id", &R::ComputeClassID, kOmitEmpty},
      Field{"keep_on_failure", &R::KeepOnFailure, kOmitEmpty});
};

template <>
struct Schema<RunTimeoutRequest> {
  static constexpr auto fields = std::make_tuple(Field{"action", &RunTimeoutRequest::Action},
                                                 Field{"add_secs", &RunTimeoutRequest::AddSecs, kOmitEmpty});
};

}  // namespace codec

TARVALE_SDK_CODEC(Run)
TARVALE_SDK_CODEC(RunEvent)
TARVALE_SDK_CODEC(CreateRunRequest)
TARVALE_SDK_CODEC(RunTimeoutRequest)

}  // namespace tarvale::sdk
