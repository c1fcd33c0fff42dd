// Run records: headless agent runs, their events and the requests that shape them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libs/base/rfc3339.h"
#include "libs/sdk/json.h"
#include "libs/sdk/raw.h"

namespace tarvale::sdk {

using RunState = std::string;
using RunTimeoutAction = std::string;  // "add", "pause", "resume"
using DriverMode = std::string;
using RunPermissionMode = std::string;
using RunOutputMode = std::string;
using RunTrigger = std::string;
using RunDriver = std::string;
using ContinuationKind = std::string;

struct Run {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string SpaceID;
  std::string State;  // travels as "status"
  std::string ManifestID;
  std::string Driver;
  std::string DriverMode;
  std::string PermissionMode;
  std::string Runtime;
  std::string Trigger;
  std::string Task;
  std::string OutputMode;
  bool KeepOnFailure = false;
  std::string ComputeClassID;
  int64_t TimeoutSecs = 0;
  int64_t TimeoutAddedSecs = 0;
  int64_t TimeoutPausedSecs = 0;
  std::optional<Time> TimeoutPausedAt;
  std::optional<Time> TimeoutDeadlineAt;
  std::optional<int64_t> TimeoutRemainingSecs;
  Time TimeoutCapAt;
  std::string StopReason;
  std::optional<int64_t> ExitCode;
  RawJSON Output;
  bool OutputTruncated = false;
  RawJSON Usage;
  std::string Error;
  std::string TranscriptRef;
  std::string AgentSessionID;
  std::string SessionRecordingRef;
  std::string WorkDir;
  std::string ContinuesRunID;
  int64_t ContinuationDepth = 0;
  std::string LogicalRunID;
  std::string ContinuationKind;
  Time CreatedAt;
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
};

struct RunEvent {
  std::string Kind;    // "log", "status", "message", "assistant", "complete", …
  std::string Stream;  // "stderr" among others
  std::string Text;
  std::string From;
  std::string ID;
  RawJSON Data;
  int64_t Seq = 0;
  int64_t Dropped = 0;
  std::string Unit;
};

struct CreateRunRequest {
  std::string ManifestID;
  std::string Task;
  std::string Runtime;
  std::string DriverMode;
  std::string PermissionMode;
  std::string OutputMode;
  int64_t TimeoutSecs = 0;
  std::string ComputeClassID;
  bool KeepOnFailure = false;
};

struct RunTimeoutRequest {
  std::string Action;
  int64_t AddSecs = 0;  // only with "add"
};

TARVALE_SDK_DECLARE_CODEC(Run)
TARVALE_SDK_DECLARE_CODEC(RunEvent)
TARVALE_SDK_DECLARE_CODEC(CreateRunRequest)
TARVALE_SDK_DECLARE_CODEC(RunTimeoutRequest)

}  // namespace tarvale::sdk
