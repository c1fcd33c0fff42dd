// Read-only browsing of the catalogue: manifests, network profiles, tool
// policies, skills and integrations.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apps/cli/api/client.h"
#include "apps/cli/config/config.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewManifestsCmd(config::Config& cfg);
std::unique_ptr<cli::Command> NewNetworkProfilesCmd(config::Config& cfg);
std::unique_ptr<cli::Command> NewToolPoliciesCmd(config::Config& cfg);
std::unique_ptr<cli::Command> NewSkillsCmd(config::Config& cfg);
std::unique_ptr<cli::Command> NewIntegrationsCmd(config::Config& cfg);

// Full id, exact slug or name (any case), then a unique id or name prefix.
Result<api::NetworkProfile> resolveNetProfileID(api::Client& client, const std::string& text);
Result<std::string> resolveToolPolicyID(api::Client& client, const std::string& text);
Result<std::string> resolveSkillID(api::Client& client, const std::string& text);

// "—" (dim) for an absent or empty patch, else "1 field" / "N fields".
std::string patchSummary(const sdk::RawJSON& patch);
// The patch as JSON with sorted keys, two blanks per level; "" without keys.
std::string patchText(const sdk::RawJSON& patch);
// The word itself, coloured by its value.
std::string actionTag(std::string_view action);
std::string toolModeTag(std::string_view mode);

// Shared by the catalogue command files.

}  // namespace tarvale::commands
