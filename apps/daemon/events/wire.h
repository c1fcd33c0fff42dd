// The JSON text of the daemon's records as replies and events carry them:
// compact, keys in their record's order (libs/sdk/daemon.h).
#pragma once

#include <string>
#include <vector>

#include "libs/sdk/daemon.h"

namespace tarvale::daemon::events {

std::string Text(const sdk::daemon::TunnelRecord& r);
std::string Text(const sdk::daemon::MountEntry& r);
std::string Text(const sdk::daemon::SessionTrackedEvent& r);
std::string Text(const sdk::daemon::SessionStateEvent& r);
std::string Text(const sdk::daemon::RemovedEvent& r);
std::string Text(const std::vector<sdk::daemon::TunnelEntry>& list);
std::string Text(const std::vector<sdk::daemon::MountEntry>& list);
std::string Text(const std::vector<sdk::daemon::TrackedSession>& list);

}  // namespace tarvale::daemon::events
