/*
 * Finds the user behind a loopback connection by taking both port numbers from the socket and
 * searching the kernel's TCP table for the entry seen from the other side.
 */
#include "libs/net/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>
#include <string>

#include <fmt/format.h>

#include "libs/base/atomic_file.h"

namespace tarvale::net {
namespace {

int loopbackPort(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0 || a.sin_family != AF_INET || a.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return -1;
  return ntohs(a.sin_port);
}

}  // namespace

int LoopbackPeerUID(int fd) {
  int peer = loopbackPort(fd, true), self = loopbackPort(fd, false);
  if (peer < 0 || self < 0) return -1;
  auto table = ReadFile("/proc/net/tcp", 16u << 20);
  if (!table) return -1;
  // The other end's own entry: its local address is our peer, its remote us.
  const std::string local = fmt::format("0100007F:{:04X}", peer), remote = fmt::format("0100007F:{:04X}", self);
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string sl, l, r, st, queues, timer, retr;
    int uid = -1;
    // The user ID is the eighth field. The heading line has no number there, so it fails to parse
    // and is skipped. Port 8080 appears as 1F90.
    if (f >> sl >> l >> r >> st >> queues >> timer >> retr >> uid && l == local && r == remote) return uid;
  }
  return -1;
}

}  // namespace tarvale::net
