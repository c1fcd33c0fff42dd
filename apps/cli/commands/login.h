// `tarvale login`, `tarvale register` and `tarvale logout`.
#pragma once

#include <chrono>
#include <memory>

#include "apps/cli/commands/context.h"
#include "libs/config/config.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewLoginCmd(Context& ctx);
std::unique_ptr<cli::Command> NewRegisterCmd(Context& ctx);
std::unique_ptr<cli::Command> NewLogoutCmd(Context& ctx);

// How long the browser flow waits for the web page's callback.
inline constexpr std::chrono::seconds kBrowserLoginWait{300};

// The browser flow with a given wait (tests shorten it).
Result<void> loginWithBrowser(Context& ctx, std::chrono::milliseconds wait);

}  // namespace tarvale::commands
