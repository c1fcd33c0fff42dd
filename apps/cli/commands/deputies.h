// `tarvale deputies`: standing workers, their missions, live messages to
// their runs, and taking over a deputy's pod during an engagement.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/cli/commands/context.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewDeputiesCmd(Context& ctx);

bool looksNumeric(std::string_view s);
// The JSON text a --input value stands for: null, a boolean, a number (whole
// numbers with their literal digits), a JSON string, array or object, else
// the text as a JSON string.
std::string typedInput(const std::string& value);
// key → JSON text; nothing when no entries were given.
Result<std::optional<std::map<std::string, std::string>>> parseInputs(const std::vector<std::string>& entries);
// "proceed", "revise", "abort", or nothing.
std::optional<std::string> parseHandbackDecision(std::string_view answer);

}  // namespace tarvale::commands
