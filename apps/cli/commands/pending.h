// Top-level commands whose features are not in this build yet.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/cli/command.h"

namespace tarvale::commands {

// A command that is listed in help like the real one but fails with a clear
// error instead of pretending to work.
std::unique_ptr<cli::Command> NewPendingCmd(std::string use, std::string short_help,
                                            std::vector<std::string> aliases = {});

}  // namespace tarvale::commands
