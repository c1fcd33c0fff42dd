// Who is on the other end of a Unix-domain socket.
#pragma once

namespace tarvale {

// Whether the peer of a connected Unix-domain socket runs as this process's
// user (SO_PEERCRED); false when the kernel cannot tell.
bool PeerIsThisUser(int fd);

}  // namespace tarvale
