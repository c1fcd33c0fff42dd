/*
 * Matches a socket peer's kernel-reported uid against this process's effective uid, once
 * getsockopt has succeeded.
 */
#include "libs/base/peer_user.h"

#include <sys/socket.h>
#include <unistd.h>

namespace tarvale {

bool PeerIsThisUser(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

}  // namespace tarvale
