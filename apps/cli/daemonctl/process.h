// The daemon as a process of this user: started in its own session (never
// kept as the client's child), found through its PID file, stopped with
// SIGTERM, and orphans — daemons of this home that no PID file names — swept.
#pragma once

#include <memory>
#include <vector>

#include "apps/cli/ui/io.h"
#include "libs/base/error.h"
#include "libs/daemonclient/client.h"

namespace tarvale::daemonctl {

// The process ID the PID file names; 0 when there is none or it is unreadable.
int DaemonPID();
// Never fails: it says whether the daemon came up within 5 seconds.
Result<void> waitForDaemonReady(const ui::IO& io);
// Starts the daemon unless daemon answers; refuses while an orphan runs.
Result<void> startDaemon(const ui::IO& io, daemonclient::Client& daemon);
Result<void> stopAndWaitForDaemon(const ui::IO& io, bool verbose);
// daemon once it answers, the daemon started first (as `daemon start` does)
// when it does not.
Result<std::unique_ptr<daemonclient::Client>> EnsureDaemon(const ui::IO& io,
                                                            std::unique_ptr<daemonclient::Client> daemon);
std::vector<int> findOrphanDaemons();
void sweepOrphanDaemons(const ui::IO& io);

}  // namespace tarvale::daemonctl
