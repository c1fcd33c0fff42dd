// Bringing a running daemon in line with the client's version.
#pragma once

#include <string>

#include "apps/cli/ui/io.h"
#include "libs/daemonclient/client.h"

namespace tarvale::daemonctl {

// Once per client version V: replaces a daemon of another version running
// under the login service, or warns that a hand-started one needs a restart.
// Never fails the invoked command; every line goes to io's standard error.
void EnsureDaemonInSync(const ui::IO& io, daemonclient::Client& daemon, const std::string& V,
                        const std::string& top);

// Commands whose standard output another program reads, and `daemon`
// itself: the pre-run hook runs no sync for them. top: the top-level command's
// name; path: the invoked command's full path ("tarvale spaces proxy").
bool SkipsDaemonSync(const std::string& top, const std::string& path);

}  // namespace tarvale::daemonctl
