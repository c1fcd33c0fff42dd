/*
 * Probes a socket path by making one stream connection and closing it again without sending data.
 */
#include "libs/net/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

namespace tarvale::net {

bool UnixSocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  // A path that exactly fills sun_path is refused too: the zeroed addr must keep a terminating
  // zero.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool answers = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return answers;
}

}  // namespace tarvale::net
