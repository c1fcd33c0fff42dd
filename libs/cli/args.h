// Positional argument validators.
#pragma once

#include <string>

#include "libs/cli/command.h"

namespace tarvale::cli {

ArgsValidator NoArgs();
ArgsValidator ArbitraryArgs();
ArgsValidator ExactArgs(int n);
ArgsValidator MaximumNArgs(int n);
ArgsValidator MinimumNArgs(int n);
ArgsValidator RangeArgs(int min, int max);

// Exactly one argument `<name>`; the messages carry `help` and point at --help.
ArgsValidator RequireArg(std::string name, std::string help);
// Between min and max arguments, with the same style of messages.
ArgsValidator RequireArgRange(int min, int max, std::string help);

}  // namespace tarvale::cli
