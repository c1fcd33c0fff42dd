// Space records: spaces, their compute, connection credentials, ports and
// provisioning progress.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/rfc3339.h"
#include "libs/sdk/json.h"
#include "libs/sdk/raw.h"

namespace tarvale::sdk {

// "ready" and "running" are up; "stopped", "error", "deleted", "archived" are
// terminal or idle; anything else is transitional.
using SpaceState = std::string;
using StopReason = std::string;
using QoSClass = std::string;

struct Toleration {
  std::string Key;
  std::string Operator;
  std::string Value;
  std::string Effect;
};

struct ComputeSpec {
  std::string ClassID;
  std::string ClassName;
  std::string QoSClass;
  std::string CPURequest;
  std::string CPULimit;
  std::string MemoryRequest;
  std::string MemoryLimit;
  std::string EphemeralRequest;
  std::string EphemeralLimit;
  std::string StorageMode;
  std::string StorageClassName;
  int64_t GPUCount = 0;
  std::string GPUClass;
  std::map<std::string, std::string> NodeSelector;
  std::vector<Toleration> Tolerations;
  std::string RuntimeClass;
};

struct Space {
  std::string ID;
  std::string OrgID;
  std::string OrgSlug;
  std::string UserID;
  std::string UserName;
  std::string Name;
  std::string Slug;
  std::string State;  // a SpaceState
  std::string ManifestID;
  std::string ManifestOwnerScope;
  std::string ManifestOwnerID;
  RawJSON Manifest;  // the resolved manifest, never interpreted by the client
  std::string PodName;
  std::string PodNamespace;
  std::string PreviewCode;
  Time CreatedAt;
  std::optional<Time> StartedAt;
  std::optional<Time> StoppedAt;
  std::optional<Time> ArchivedAt;
  std::optional<Time> LastActivityAt;
  std::optional<Time> StateChangedAt;
  int64_t AutoStopMinutes = 0;
  std::optional<std::string> SpaceVolumeID;
  std::optional<std::string> LastStopReason;
  std::string LastError;
  int64_t ProvisionCount = 0;
  bool AutoResume = false;
  int64_t PersistedBytes = 0;
  std::optional<Time> LastSyncedAt;
  std::string NetworkDefaultAction;
  bool Headless = false;
  std::optional<std::string> RunID;
  std::string LastNodeName;
  int64_t RestartCount = 0;
  std::optional<Time> LastOOMAt;
  std::optional<ComputeSpec> PendingCompute;
};

struct ConnectResponse {
  std::string WSUrl;
  std::string Token;
  std::string ExpiresAt;  // RFC 3339 text, kept as sent
};

struct PortInfo {
  int64_t Port = 0;
  int64_t PID = 0;
  std::string Process;
  std::string Scheme;  // "http", "https", "probing", or plain TCP
};

struct ProgressEvent {
  std::string Step;
  std::string Status;  // "ready" on the step "space:ready" is success, "failed" is failure
  std::string Detail;
  std::string Diagnostic;
  std::optional<int64_t> Pct;
  int64_t Ms = 0;
  std::string Error;
};

struct CreateSpaceRequest {
  std::string Name;
  std::string ManifestID;
  std::string FromVolume;
  std::string ComputeClassID;
};

struct StopSpaceRequest {
  std::string Reason;
};

struct ResumeSpaceRequest {
  std::string ManifestID;
};

TARVALE_SDK_DECLARE_CODEC(Toleration)
TARVALE_SDK_DECLARE_CODEC(ComputeSpec)
TARVALE_SDK_DECLARE_CODEC(Space)
TARVALE_SDK_DECLARE_CODEC(ConnectResponse)
TARVALE_SDK_DECLARE_CODEC(PortInfo)
TARVALE_SDK_DECLARE_CODEC(ProgressEvent)
TARVALE_SDK_DECLARE_CODEC(CreateSpaceRequest)
TARVALE_SDK_DECLARE_CODEC(StopSpaceRequest)
TARVALE_SDK_DECLARE_CODEC(ResumeSpaceRequest)

}  // namespace tarvale::sdk
