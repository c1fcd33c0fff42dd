// The port mappings of forwarding and exposing, and a free local port.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tarvale::tunnel {

// Local loopback port ← port inside the space.
struct ForwardMapping {
  int LocalPort = 0;
  int RemotePort = 0;
};

// A service reachable from this machine ("host:port") → port inside the space.
struct ExposeMapping {
  std::string LocalAddr;
  int RemotePort = 0;
};

// "P" or "L:P" (split at the first ":").
Result<ForwardMapping> ParseForwardMapping(std::string_view text);
// "P", "A:B" (space port A, localhost:B), "H:P" or "H:P:Q".
Result<ExposeMapping> ParseExposeMapping(std::string_view text);
// A listening TCP socket on 127.0.0.1:port (non-blocking, close-on-exec).
Result<int> ListenLoopback(int port);

// Binds the first free port of start … start+99 (at most 65535) on
// 127.0.0.1 and keeps it bound; fd -1 when none is free.
struct BoundPort {
  int fd = -1;
  int port = 0;
};
BoundPort ListenFreeLocalPort(int start);

// The first of start … start+99 (at most 65535) free on 127.0.0.1 at this
// moment, or 0.
int FindFreeLocalPort(int start);

}  // namespace tarvale::tunnel
