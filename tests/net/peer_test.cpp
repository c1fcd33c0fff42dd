// The owner of a loopback TCP connection's other end.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/net/peer.h"
#include "tests/support/loopback.h"

namespace tarvale::net {
namespace {

TEST(PeerTest, TheOwnerOfALoopbackConnectionsOtherEnd) {
  int port = 0;
  const int listener = ::tarvale::testing::ListenLoopback(&port);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(LoopbackPeerUID(accepted), static_cast<int>(::getuid()));
  EXPECT_EQ(LoopbackPeerUID(client), static_cast<int>(::getuid()));
  // Not a TCP connection: nobody to name.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(LoopbackPeerUID(pair[0]), -1);
  for (int fd : {accepted, client, listener, pair[0], pair[1]}) ::close(fd);
}

}  // namespace
}  // namespace tarvale::net
