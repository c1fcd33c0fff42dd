// `tarvale ports`: the ports listening inside a space, forwarded and exposed.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "apps/cli/commands/context.h"
#include "libs/cli/command.h"
#include "libs/sdk/space.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewPortsCmd(Context& ctx);
std::unique_ptr<cli::Command> newAutoForwardCmd(Context& ctx);

// The listing table; with `forwarded` (space port → local port) a HOST column.
void printPortsTable(const Context& ctx, const std::vector<sdk::PortInfo>& ports,
                     const std::map<int64_t, int>* forwarded = nullptr);

}  // namespace tarvale::commands
