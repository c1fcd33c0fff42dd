// Read-only browsing of the catalogue: manifests, network profiles, tool
// policies, skills and integrations.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "libs/api/client.h"
#include "apps/cli/commands/context.h"
#include "libs/config/config.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewManifestsCmd(Context& ctx);
std::unique_ptr<cli::Command> NewNetworkProfilesCmd(Context& ctx);
std::unique_ptr<cli::Command> NewToolPoliciesCmd(Context& ctx);
std::unique_ptr<cli::Command> NewSkillsCmd(Context& ctx);
std::unique_ptr<cli::Command> NewIntegrationsCmd(Context& ctx);

// Full id, exact slug or name (any case), then a unique id or name prefix.
Result<api::NetworkProfile> resolveNetProfileID(const Context& ctx, api::Client& client, const std::string& text);
Result<std::string> resolveToolPolicyID(api::Client& client, const std::string& text);
Result<std::string> resolveSkillID(api::Client& client, const std::string& text);

// "—" (dim) for an absent or empty patch, else "1 field" / "N fields".
std::string patchSummary(const Context& ctx, const sdk::RawJSON& patch);
// The patch as JSON with sorted keys, two blanks per level; "" without keys.
std::string patchText(const sdk::RawJSON& patch);
// The word itself, coloured by its value.
std::string actionTag(const Context& ctx, std::string_view action);
std::string toolModeTag(const Context& ctx, std::string_view mode);

// What differs between the catalogue groups; newCatalogueGroup builds the
// group with its `list` and `get <id>` from it, and hands each run function
// the logged-in client.
struct CatalogueGroup {
  std::string name, short_help;
  std::vector<std::string> aliases;
  std::string list_short, list_example;
  std::function<Result<void>(const Context&, api::Client&, bool json)> list;
  std::string get_short, get_example, get_arg_help;
  std::function<Result<void>(const Context&, api::Client&, const std::string& ref, bool json)> get;
};
std::unique_ptr<cli::Command> newCatalogueGroup(Context& ctx, CatalogueGroup group);

}  // namespace tarvale::commands
