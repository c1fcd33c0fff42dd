// What most commands start with.
#pragma once

#include <memory>
#include <string>

#include "apps/cli/api/client.h"
#include "apps/cli/config/config.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

// Fails with the not-logged-in error, else a client for the configured service.
Result<std::unique_ptr<api::Client>> loggedInClient(const config::Config& cfg);

// A command with its use line, short help and example.
std::unique_ptr<cli::Command> newCommand(std::string use, std::string short_help, std::string example = "");
// A command with its use line, short help and argument check.
std::unique_ptr<cli::Command> newCommandWithArgs(std::string use, std::string short_help, cli::ArgsValidator args);

// What the commands of the active organisation start with: logged in, an
// active organisation ("no active org" otherwise), a client.
struct OrgSession {
  std::unique_ptr<api::Client> client;
  std::string org;
};
Result<OrgSession> orgSession(const config::Config& cfg);

}  // namespace tarvale::commands
