// `tarvale ssh-config`, its one-time banner, and the nudge that makes the
// daemon rewrite the managed SSH configuration after a space changed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/cli/commands/context.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewSSHConfigCmd(Context& ctx);

// Once, for a logged-in user who never chose either way (standard error).
void MaybePrintSSHConfigBanner(const Context& ctx);
// Asks a running daemon to rewrite the managed file now.
void pokeDaemonRefresh(const Context& ctx);
// The editors of settings paths (".../Code/User/settings.json" → "Code").
std::string editorNames(const std::vector<std::string>& paths);

}  // namespace tarvale::commands
