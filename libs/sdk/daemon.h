// The records of the daemon's local API, one definition for the client that
// asks and the daemon that answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/base/rfc3339.h"
#include "libs/sdk/json.h"

namespace tarvale::sdk::daemon {

// GET /status.
struct Status {
  std::string Version;
  int64_t UptimeSeconds = 0;
  int64_t TrackedSessions = 0;
  int64_t WebPort = 0;
};

// Elements of GET /sessions/.
struct TrackedSession {
  std::string ID;
  std::string Name;
  std::string State;
  bool AutoForward = false;
};

// Elements of GET /tunnels/; the creation reply and the tunnel events have
// the same keys without "space_slug" (TunnelRecord).
struct TunnelRecord {
  std::string ID;
  std::string SpaceID;
  std::string Type;  // "forward" or "expose"
  std::string Mapping;
  std::string Status;  // "connecting", "retrying", "active", "failed"
  int64_t LocalPort = 0;
};
struct TunnelEntry {
  std::string ID;
  std::string SpaceID;
  std::string SpaceSlug;
  std::string Type;
  std::string Mapping;
  std::string Status;
  int64_t LocalPort = 0;
};

// Elements of GET /mounts/, the reply of POST /mounts/ and the mount events.
struct MountEntry {
  std::string ID;
  std::string SpaceID;
  std::string SpaceSlug;
  std::string RemotePath;
  std::string LocalPath;
  std::string Status;  // "mounting", "mounted", "error"
};

// A host of the managed SSH configuration; its keys are capitalised.
struct SSHConfigEntry {
  std::string Slug;
  std::string OrgSlug;
  std::string Name;
  std::string State;
  std::string Started;     // "just now", "5m ago", …; empty without a start time
  std::string StartedAbs;  // RFC 3339 in UTC; empty without a start time

  // slug.org-slug.tarvale, or slug.tarvale without an organisation slug.
  std::string Host() const;
};

// GET /ssh-config/status and the reply of POST /ssh-config/install.
struct SSHConfigStatus {
  bool Enabled = false;
  std::string ManagedFile;
  bool ManagedExists = false;
  bool IncludePresent = false;
  std::string IncludePath;
  std::string UserConfig;
  std::string TarvaleBin;
  std::string KeyFingerprint;
  std::string KeyPath;
  int64_t LastWriteUnix = 0;  // omitted when 0
  Time LastWriteTime;         // always present; the zero time without a file
  int64_t EntryCount = 0;
  std::vector<SSHConfigEntry> Entries;
  std::vector<std::string> EditorsConfigured;
  bool DaemonRunning = false;
  bool DaemonReachable = false;
};

// GET and POST /notifications/config.
struct NotificationSettings {
  bool OnReady = true;
  bool OnError = true;
  bool OnTunnelDrop = true;
};

// Request and reply bodies.
struct TrackRequest {
  bool AutoForward = false;
};
struct CreateTunnelRequest {
  std::string SpaceID;
  std::string Type;
  std::string Mapping;
};
struct CreateMountRequest {
  std::string SpaceID;
  std::string RemotePath;  // empty: /workspace
  std::string LocalPath;   // empty: a mount point of the daemon's choosing
};
struct RefreshReply {
  int64_t Entries = 0;
  bool Changed = false;
};
struct ErrorBody {
  std::string Error;
};

// The data of the events on GET /tunnels/events; tunnel events carry a
// TunnelRecord, mount events a MountEntry.
struct SessionTrackedEvent {
  std::string ID;
  std::string Name;
};
struct SessionStateEvent {
  std::string ID;
  std::string State;
};
struct RemovedEvent {
  std::string ID;
};

TARVALE_SDK_DECLARE_CODEC(Status)
TARVALE_SDK_DECLARE_CODEC(TrackedSession)
TARVALE_SDK_DECLARE_CODEC(TunnelRecord)
TARVALE_SDK_DECLARE_CODEC(TunnelEntry)
TARVALE_SDK_DECLARE_CODEC(MountEntry)
TARVALE_SDK_DECLARE_CODEC(SSHConfigEntry)
TARVALE_SDK_DECLARE_CODEC(SSHConfigStatus)
TARVALE_SDK_DECLARE_CODEC(NotificationSettings)
TARVALE_SDK_DECLARE_CODEC(TrackRequest)
TARVALE_SDK_DECLARE_CODEC(CreateTunnelRequest)
TARVALE_SDK_DECLARE_CODEC(CreateMountRequest)
TARVALE_SDK_DECLARE_CODEC(RefreshReply)
TARVALE_SDK_DECLARE_CODEC(ErrorBody)
TARVALE_SDK_DECLARE_CODEC(SessionTrackedEvent)
TARVALE_SDK_DECLARE_CODEC(SessionStateEvent)
TARVALE_SDK_DECLARE_CODEC(RemovedEvent)

}  // namespace tarvale::sdk::daemon
