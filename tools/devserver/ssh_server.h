// The space's SSH server, spoken over one byte stream (the gateway's WebSocket).
#pragma once

#include <string>
#include <vector>

#include "tools/devserver/sandbox.h"

namespace tarvale::devserver {

// Serves one SSH connection on fd until the client goes or the transport ends.
// The users are "user" and "agent"; without allowed_keys (base64 public key
// blobs) any key is accepted, as the gateway token already authorised the
// connection. Blocks; fd stays the caller's.
void ServeSpaceSsh(int fd, const SpaceSandbox& box,
                   const std::vector<std::string>* allowed_keys = nullptr);

}  // namespace tarvale::devserver
