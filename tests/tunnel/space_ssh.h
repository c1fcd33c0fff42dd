// A client SshConnection to the development server's SSH server over a
// socketpair, and the socket helpers its tests share.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "libs/tunnel/ssh.h"
#include "tests/support/temp_dir.h"
#include "tests/support/random_bytes.h"
#include "tools/devserver/ssh_server.h"

namespace tarvale::tunnel::testing_support {

// Reads fd to EOF.
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    // Only an interrupted read is retried. Another error counts as the end, so the caller gets
    // whatever arrived before it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Returns quietly when the peer is gone, so tests notice a cut stream by what they read back.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would kill
// the test binary.
inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A listening TCP socket on a free loopback port, or -1.
inline int ListenAnyLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero here, so bind picks a free one and getsockname writes the
  // choice back into addr.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(fd, 128) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

using ::tarvale::testing::RandomBytes;

class SpaceSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server_fd_ = sv[1];
    client_fd_ = sv[0];
    devserver::SpaceSandbox box{.dir = dir_.Path(), .bwrap = false};
    server_ = std::jthread([this, box] { devserver::ServeSpaceSsh(server_fd_, box); });
    DialOptions opts;
    opts.threads = threads_;
    auto conn = ConnectSSHOverFd(client_fd_, opts);
    ASSERT_TRUE(conn) << conn.error().Message();
    conn_ = std::move(*conn);
  }
  void TearDown() override {
    // The client goes first, while its server still runs. The shutdown then ends the server
    // thread's reads, and the descriptors are closed only after the join, so that thread can't
    // touch a number that has been reused.
    conn_.reset();
    shutdown(server_fd_, SHUT_RDWR);
    server_.join();
    close(server_fd_);
    close(client_fd_);
  }

  SshThreads* threads_ = nullptr;  // set before SetUp: the connection runs on that pool
  ::tarvale::testing::TempDir dir_;
  int server_fd_ = -1, client_fd_ = -1;
  std::jthread server_;
  std::unique_ptr<SshConnection> conn_;
};

}  // namespace tarvale::tunnel::testing_support
