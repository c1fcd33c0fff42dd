// Records only the client needs (the shared ones live in libs/sdk).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/rfc3339.h"
#include "libs/sdk/account.h"
#include "libs/sdk/catalogue.h"
#include "libs/sdk/json.h"
#include "libs/sdk/raw.h"

namespace tarvale::api {

using OrgMembership = sdk::OrgMembership;

// The membership in the new organisation, together with a token pair. The client's stored token is
// a separate value that decoding this record does not touch.
struct CreateOrgResponse {
  OrgMembership Org;
  std::string AccessToken;
  std::string RefreshToken;
  // Kept as the server's text, unlike the Time members of the records below.
  std::string ExpiresAt;
};

struct Member {
  std::string UserID;
  std::string Email;
  std::string Name;
  std::string Role;
  std::string JoinedAt;  // plain text
};

// The short form of Manifest, for listings that need no settings.
struct ManifestMeta {
  std::string ID;
  std::string Name;
  std::string Slug;
};

struct Manifest {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string StackVersionID;
  sdk::RawJSON Patch;  // the settings object
  int64_t AutoStopMinutes = 0;
  Time CreatedAt;
  Time UpdatedAt;
};

// The catalogue form of a network profile.
struct NetworkProfile {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string Description;
  std::string DefaultAction;
  std::vector<sdk::NetworkRule> Rules;
  // The flags start as false so that a record decoded from an empty body holds defined values.
  bool IsBuiltin = false;
  bool IsDefault = false;
  Time CreatedAt;
};

struct Skill {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string Description;
  std::string Content;
  bool IsEnabled = false;
  Time CreatedAt;
};

// The result of LaunchMission, which fails rather than return one with an empty RunID.
struct LaunchedRun {
  std::string RunID;
  std::string Status;
  std::string Task;
};

struct Deputy {
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string State;
  int64_t MissionCount = 0;
};

struct DeputyMission {
  std::string Slug;
  std::string Name;
  std::string Stage;
  // An unset value keeps "no active version" distinct from a version numbered 0.
  std::optional<int64_t> ActiveVersion;
};

struct EngagementAttach {
  std::string EngagementID;
  std::string RunID;
  std::string AttachToken;
  Time AttachedAt;
  Time ExpiresAt;  // travels as "window_expires_at"
};

// Declared here and defined in records.cpp, so code that includes this header can decode these
// records without their schemas. The list must stay in step with the one there.
TARVALE_SDK_DECLARE_CODEC(CreateOrgResponse)
TARVALE_SDK_DECLARE_CODEC(Member)
TARVALE_SDK_DECLARE_CODEC(ManifestMeta)
TARVALE_SDK_DECLARE_CODEC(Manifest)
TARVALE_SDK_DECLARE_CODEC(NetworkProfile)
TARVALE_SDK_DECLARE_CODEC(Skill)
TARVALE_SDK_DECLARE_CODEC(LaunchedRun)
TARVALE_SDK_DECLARE_CODEC(Deputy)
TARVALE_SDK_DECLARE_CODEC(DeputyMission)
TARVALE_SDK_DECLARE_CODEC(EngagementAttach)

}  // namespace tarvale::api
