// The development service's in-memory world: accounts, organisations, spaces,
// runs, catalogues and deputies, plus the test scenario. Plain data; the
// Service (service.h) owns one State and the mutex that guards it.
#pragma once

#include <cstdint>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/rfc3339.h"
#include "libs/sdk/account.h"
#include "libs/sdk/catalogue.h"
#include "libs/sdk/run.h"
#include "libs/sdk/space.h"

namespace tarvale::devserver {

using ojson = nlohmann::ordered_json;

struct User {
  std::string id, email, name, password;
  std::string last_org_id;  // the organisation a new login starts in
};

struct Org {
  std::string id, slug, name, plan = "free";
  Time created_at;
  std::optional<Time> deleted_at;
};

struct Membership {
  std::string user_id, org_id, role;
  Time joined_at;
};

struct InvitationRec {
  sdk::Invitation info;
  std::string token;  // the secret part of the accept URL
};

struct APIKeyRec {
  std::string org_id;
  sdk::APIKeyMeta info;
};

// A workspace volume: uploaded files by path. Forks copy it.
struct Volume {
  std::string id, org_id;
  std::map<std::string, std::string> files;
};

struct SpaceRec {
  sdk::Space info;
  std::vector<sdk::PortInfo> ports;
  std::string forked_from;  // the source volume of a fork
  // The steps of the latest provisioning; a new one starts a new generation.
  std::vector<sdk::ProgressEvent> progress;
  bool progress_done = true;
  uint64_t provision_gen = 0;
};

struct RunRec {
  sdk::Run info;
  std::vector<sdk::RunEvent> events;
  bool finished = false;  // no more events will follow
};

struct ManifestRec {
  std::string org_id;  // empty: visible to every organisation
  std::string id, name, slug, stack_version_id;
  ojson patch = ojson::object();
  int64_t auto_stop_minutes = 0;
  Time created_at, updated_at;
};

struct NetworkProfileRec {
  std::string org_id;
  std::string id, name, slug, description, default_action = "allow";
  std::vector<sdk::NetworkRule> rules;
  bool is_builtin = false, is_default = false;
  Time created_at;
};

struct SkillRec {
  std::string org_id;
  std::string id, name, slug, description, content;
  bool is_enabled = true;
  Time created_at;
};

struct CredentialRec {
  std::string org_id;
  sdk::CredentialMeta meta;
  std::string value;  // kept in memory only, never encoded
};

struct Mission {
  std::string slug, name, stage = "live";
  std::optional<int64_t> active_version;
  std::string prompt;  // "{{input}}" placeholders are filled at launch
};

struct Deputy {
  std::string org_id;
  std::string slug, name, description, state = "active", manifest_id;
  std::vector<Mission> missions;
};

struct Engagement {
  std::string id, org_id, run_id, space_id;
  std::string state = "open";  // "open", "attached", "handed_back"
  std::string attach_token;
  int64_t window_minutes = 30;
  Time attached_at, window_expires_at;
};

// A short-lived credential for the space gateway.
struct GatewayGrant {
  std::string space_id, user_id;
  Time expires_at;
};

struct RequestRecord {
  std::string method, path;
  bool authorized = false;
};

struct Scenario {
  std::map<std::string, int> status_overrides;  // "METHOD /path" -> status
  bool fail_next_provision = false;
  bool fail_next_run = false;
  int64_t drop_stream_after = 0;  // 0: streams run to their end
  int64_t token_ttl_seconds = 3600;
  int64_t gateway_delay_ms = 0;  // for gateway connections opened from now on
  std::string release_version;  // overrides the published one when set
  // "error", "unavailable", "wrong_digest", "upper_digest", "empty_digest", "truncated"
  std::string download_fault;
  // Gateway connections are refused (503) until then: a gateway that is down.
  std::chrono::steady_clock::time_point refuse_gateway_until{};
  // The browser-login page fills in and submits these by itself (tests drive
  // a headless browser that has nobody to type).
  std::string login_autofill_email, login_autofill_password;
};

struct State {
  std::vector<User> users;
  std::vector<Org> orgs;
  std::vector<Membership> memberships;
  std::vector<InvitationRec> invitations;
  std::vector<APIKeyRec> api_keys;
  std::vector<Volume> volumes;
  std::vector<SpaceRec> spaces;  // creation order
  std::vector<RunRec> runs;
  std::vector<ManifestRec> manifests;
  std::vector<NetworkProfileRec> network_profiles;
  std::vector<sdk::ToolPolicy> tool_policies;  // "org_id" empty: visible to all
  std::vector<SkillRec> skills;
  std::vector<CredentialRec> credentials;
  std::vector<sdk::Integration> integrations;
  std::vector<Deputy> deputies;
  std::vector<Engagement> engagements;
  std::map<std::string, GatewayGrant> gateway_grants;  // by token
  std::vector<RequestRecord> requests;
  Scenario scenario;

  User* FindUser(const std::string& id);
  User* FindUserByEmail(const std::string& email);  // case-insensitive
  Org* FindOrg(const std::string& id);              // deleted ones too
  Membership* FindMembership(const std::string& user_id, const std::string& org_id);
  // The caller's role in a live organisation, "" when none.
  std::string RoleIn(const std::string& user_id, const std::string& org_id);
  // Where a new session of the user starts: the last active organisation if still
  // theirs, else the first one they belong to, else "".
  std::string DefaultOrg(const User& user);
  int Owners(const std::string& org_id) const;
  SpaceRec* FindSpace(const std::string& id);
  RunRec* FindRun(const std::string& id);
  Volume* FindVolume(const std::string& id);
  const ManifestRec* FindManifest(const std::string& org_id, const std::string& id_or_slug) const;
  Deputy* FindDeputy(const std::string& org_id, const std::string& slug);
};

// Catalogue entries with an empty organisation are shared by every organisation.
inline bool VisibleTo(const std::string& item_org, const std::string& org) {
  return item_org.empty() || item_org == org;
}

}  // namespace tarvale::devserver
