// Who is on the other end of a loopback TCP connection. SO_PEERCRED answers
// only for Unix sockets; for TCP the kernel's socket table tells.
#pragma once

namespace tarvale::net {

// The user ID owning the other end of a connected IPv4 loopback TCP socket,
// from /proc/net/tcp; -1 when it cannot be found (another address, no such
// entry, no /proc).
int LoopbackPeerUID(int fd);

}  // namespace tarvale::net
