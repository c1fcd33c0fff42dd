// The byte relay behind `spaces proxy`: an SSH program's stdin/stdout to a
// space's gateway WebSocket, unchanged.
#pragma once

#include <string>

#include "libs/base/error.h"

namespace tarvale::terminal {

// Relays in_fd → gateway and gateway → out_fd until the gateway side ends.
// Fails only when the connection cannot be opened ("websocket dial: …").
Result<void> Proxy(const std::string& ws_url, const std::string& token, bool insecure, int in_fd = 0,
                   int out_fd = 1);

}  // namespace tarvale::terminal
