// What most commands start with.
#pragma once

#include <memory>
#include <string>

#include "apps/cli/commands/context.h"
#include "libs/api/client.h"
#include "libs/cli/command.h"
#include "libs/config/config.h"

namespace tarvale::commands {

// A command with its use line, short help and example.
std::unique_ptr<cli::Command> newCommand(std::string use, std::string short_help, std::string example = "");
// A command with its use line, short help and argument check.
std::unique_ptr<cli::Command> newCommandWithArgs(std::string use, std::string short_help, cli::ArgsValidator args);

// What the commands of the active organisation start with: logged in, an
// active organisation ("no active org" otherwise), a client.
struct ActiveOrg {
  std::unique_ptr<api::Client> client;
  std::string org;
};
Result<ActiveOrg> activeOrg(const Context& ctx);

// A secret given on standard input (a pipe or file, not a terminal): all of
// it, less one line ending at its end. Fails on nothing at all or on more
// than a secret could reasonably be.
Result<std::string> readPipedSecret(const Context& ctx, std::string_view what);

}  // namespace tarvale::commands
