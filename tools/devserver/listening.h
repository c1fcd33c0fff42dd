// The TCP ports that processes of a space listen on, found in /proc: the
// space's processes carry its tag in their environment (see sandbox.h).
#pragma once

#include <string>
#include <vector>

#include "libs/sdk/space.h"

namespace tarvale::devserver {

// The environment entry that marks a process as one of the space in dir.
std::string SpaceTag(const std::string& dir);

// Ends every process of the space in dir, or of every space under it when
// it ends in "/" (SIGHUP, then SIGKILL for what is left), as stopping a real
// space ends all that runs in it, processes that left their session included.
void EndSpaceProcesses(const std::string& dir_prefix);

// One entry per port, in port order; scheme "http" when the listener answers
// an HTTP request, else "tcp".
std::vector<sdk::PortInfo> ListeningPorts(const std::string& dir);

}  // namespace tarvale::devserver
