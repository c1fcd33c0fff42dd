// `tarvale org`, `member`, `invite` and `api-key`: organisations and access to them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "libs/api/client.h"
#include "apps/cli/commands/context.h"
#include "libs/config/config.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewOrgCmd(Context& ctx);
std::unique_ptr<cli::Command> NewMemberCmd(Context& ctx);
std::unique_ptr<cli::Command> NewInviteCmd(Context& ctx);
std::unique_ptr<cli::Command> NewAPIKeyCmd(Context& ctx);

std::string slugifyName(std::string_view name);
void setCurrentOrg(config::Config& cfg, const std::string& org_id, const std::string& role);
// After leaving or deleting the active organisation: its tokens are void.
void clearOrgCredentials(config::Config& cfg);
Result<std::string> resolveOrgBySlug(api::Client& client, const std::string& text);

}  // namespace tarvale::commands
