// `tarvale ports`: the ports listening inside a space, forwarded and exposed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/cli/commands/context.h"
#include "libs/cli/command.h"
#include "libs/sdk/space.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewPortsCmd(Context& ctx);
std::unique_ptr<cli::Command> newAutoForwardCmd(Context& ctx);

// The daemon's forwards of mappings (already checked) for a space, started
// when no daemon runs; `name`, for one mapping, is what `ports stop` takes.
Result<void> forwardInBackground(const Context& ctx, const std::string& space_id,
                                 const std::vector<std::string>& mappings, const std::string& name);
// The daemon's tunnels of a space, when a daemon runs and has any.
void printDaemonTunnels(const Context& ctx, const std::string& space_id);
std::unique_ptr<cli::Command> newPortsStopCmd(Context& ctx);

// The listing table; with `forwarded` (space port → local port) a HOST column.
void printPortsTable(const Context& ctx, const std::vector<sdk::PortInfo>& ports,
                     const std::map<int64_t, int>* forwarded = nullptr);

}  // namespace tarvale::commands
