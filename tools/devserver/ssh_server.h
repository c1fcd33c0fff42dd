// The space's SSH server, spoken over one byte stream (the gateway's WebSocket).
#pragma once

#include "tools/devserver/sandbox.h"

namespace tarvale::devserver {

// Serves one SSH connection on fd until the client goes or the transport ends.
// Any public key is accepted for the users "user" and "agent": the gateway
// token already authorised the connection. Blocks; fd stays the caller's.
void ServeSpaceSsh(int fd, const SpaceSandbox& box);

}  // namespace tarvale::devserver
