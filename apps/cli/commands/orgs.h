// `tarvale org`, `member`, `invite` and `api-key`: organisations and access to them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apps/cli/api/client.h"
#include "apps/cli/config/config.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewOrgCmd(config::Config& cfg);
std::unique_ptr<cli::Command> NewMemberCmd(config::Config& cfg);
std::unique_ptr<cli::Command> NewInviteCmd(config::Config& cfg);
std::unique_ptr<cli::Command> NewAPIKeyCmd(config::Config& cfg);

std::string slugifyName(std::string_view name);
void setCurrentOrg(config::Config& cfg, const std::string& org_id, const std::string& role);
// After leaving or deleting the active organisation: its tokens are void.
void clearOrgCredentials(config::Config& cfg);
Result<std::string> resolveOrgBySlug(api::Client& client, const std::string& text);

}  // namespace tarvale::commands
