// Keeps the daemon's log to its last 12 hours, rewriting the file in place:
// the daemon's own standard output stays attached to it in append mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apps/daemon/log/log.h"
#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/rfc3339.h"

namespace tarvale::daemon::logprune {

// Drops lines without a readable "time" and lines older than now − 12 h.
// Lines appended while it runs are kept.
Result<void> PruneOnce(const std::string& path, Time now = Time::Now());

// The "time" member of a JSON log line.
std::optional<Time> extractSlogTime(std::string_view line);

}  // namespace tarvale::daemon::logprune
