// Several SshConnections on one pool thread, each to a development server
// of its own: they carry data at once and end without disturbing each other.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/tunnel/ssh.h"
#include "tests/tunnel/space_ssh.h"

namespace tarvale::tunnel {
namespace {

using namespace testing_support;

// A server over a socketpair; Connect dials it on the pool.
struct Peer {
  // Starts the server only. Nothing is dialled until Connect, so a test can look at the process
  // between the two steps. The thread gets copies of fd and box and does not refer back to this
  // object.
  Peer() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_fd = sv[0];
    server_fd = sv[1];
    devserver::SpaceSandbox box{.dir = dir.Path(), .bwrap = false};
    server = std::jthread([fd = server_fd, box] { devserver::ServeSpaceSsh(fd, box); });
  }
  ~Peer() {
    // May already be null if a case destroyed the connection. The server thread is woken by the
    // shutdown and joined before its descriptor is closed.
    conn.reset();
    shutdown(server_fd, SHUT_RDWR);
    server.join();
    close(server_fd);
    close(client_fd);
  }
  // Returns void because ASSERT_TRUE needs it. A failure only leaves this function, so callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void Connect(SshThreads& pool, const std::string& key) {
    DialOptions opts;
    opts.threads = &pool;
    opts.key = std::make_shared<PendingKey>(key);
    auto c = ConnectSSHOverFd(client_fd, opts);
    ASSERT_TRUE(c) << c.error().Message();
    conn = std::move(*c);
  }

  ::tarvale::testing::TempDir dir;
  int client_fd = -1, server_fd = -1;
  std::jthread server;
  std::unique_ptr<SshConnection> conn;
};

// Sends input through a remote cat while reading it back.
std::string Cat(SshConnection& conn, const std::string& input) {
  // A failure comes back as text that no caller expects, so it shows up in the caller's
  // comparison.
  auto ch = conn.OpenSession();
  if (!ch || !(*ch)->Exec("cat")) return "no channel";
  int fd = (*ch)->fd();
  // Declared after ch, so it is joined before the channel it writes to is destroyed.
  std::jthread feeder([&] {
    WriteAll(fd, input);
    (*ch)->CloseStdin();
  });
  return ReadAll(fd);
}

// Linux lists one directory per thread of the process here. Names that start with a dot are "."
// and "..", not threads.
size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

class SshThreadsTest : public ::testing::Test {
 protected:
  static constexpr int kPeers = 3;
  void SetUp() override {
    auto key = PendingKey::Generate();
    ASSERT_TRUE(key) << key.error().Message();
    key_ = *key;
    for (auto& p : peers_) p = std::make_unique<Peer>();
  }
  void ConnectAll() {
    for (auto& p : peers_) ASSERT_NO_FATAL_FAILURE(p->Connect(*pool_, key_));
  }
  // New servers, all connected.
  void Fresh() {
    // All old peers go before new ones are made, while the pool stays. Each case thus also checks
    // that the pool still serves after an earlier case ended a connection on it.
    for (auto& p : peers_) p.reset();
    for (auto& p : peers_) p = std::make_unique<Peer>();
    ConnectAll();
  }

  std::unique_ptr<SshThreads> pool_ = std::make_unique<SshThreads>(1);  // outlives the connections
  std::string key_;
  std::array<std::unique_ptr<Peer>, kPeers> peers_;
};

TEST_F(SshThreadsTest, ConnectionsShareTheThreadAndCarryDataBothWaysAtOnce) {
  // Taken after SetUp, so the pool's thread and the server threads are already counted and only
  // dialling can add to it.
  size_t before = ThreadCount();
  ConnectAll();
  EXPECT_EQ(ThreadCount(), before);  // no thread of their own

  std::vector<std::string> sent, got(kPeers);
  for (int i = 0; i < kPeers; ++i) sent.push_back(RandomBytes(3 * 1024 * 1024 + i, 20 + i));
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < kPeers; ++i) runs.emplace_back([&, i] { got[i] = Cat(*peers_[i]->conn, sent[i]); });
  }
  for (int i = 0; i < kPeers; ++i) {
    EXPECT_EQ(got[i].size(), sent[i].size()) << i;
    EXPECT_TRUE(got[i] == sent[i]) << i;
  }
}

TEST_F(SshThreadsTest, AConnectionThatEndsLeavesTheOthersRunning) {
  // Ended from a thread other than the pool's while its bytes flow.
  struct Case {
    const char* name;
    std::function<void(Peer&)> end;
    const char* why;
  };
  // A null why means that the text of the error is not checked, only that there is one.
  const Case cases[] = {
      {"transport lost", [](Peer& p) { shutdown(p.server_fd, SHUT_RDWR); }, nullptr},
      {"Close", [](Peer& p) { p.conn->Close(); }, "ssh connection closed"},
      {"destroyed", [](Peer& p) { p.conn.reset(); }, "ssh connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    Peer& victim = *peers_[0];
    auto ch = victim.conn->OpenSession();
    ASSERT_TRUE(ch);
    ASSERT_TRUE((*ch)->Exec("cat"));
    int fd = (*ch)->fd();
    std::atomic<size_t> echoed{0};
    // Sends without end until send fails, so data is still under way whenever the connection is
    // ended.
    std::jthread feeder([&] {
      std::string block = RandomBytes(64 * 1024, 1);
      while (send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    std::jthread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) echoed += static_cast<size_t>(n);
    });
    std::string other = RandomBytes(2 * 1024 * 1024, 3);
    std::string other_got;
    std::jthread neighbour([&] { other_got = Cat(*peers_[1]->conn, other); });
    while (echoed < 1024 * 1024) std::this_thread::yield();
    // At least 1 MiB has come back by now, so the end falls into a running stream and not into its
    // start.
    c.end(victim);
    reader.join();  // EOF once the channel ended
    // Makes the feeder's send fail even if it is blocked on a full socket. Without it the join
    // could hang.
    shutdown(fd, SHUT_RDWR);
    feeder.join();
    // In the destroyed case the connection object is already gone: a channel outlives it and can
    // still tell why it ended.
    ChannelExit exit = (*ch)->Wait();
    EXPECT_FALSE(exit.error.Empty());
    if (c.why) {
      EXPECT_EQ(exit.error.Message(), c.why);
    }
    // Null in the destroyed case, where only the channel is left to ask.
    if (victim.conn) {
      EXPECT_FALSE(victim.conn->Alive());
      EXPECT_FALSE(victim.conn->OpenSession());
    }
    ch->reset();
    neighbour.join();
    EXPECT_TRUE(other_got == other);
    EXPECT_EQ(Cat(*peers_[2]->conn, "third\n"), "third\n");
  }
}

TEST_F(SshThreadsTest, ACallbackOnThePoolThreadCanEndItsConnection) {
  // A refused forward reports on the pool thread; ending the connection there
  // must not wait for the thread that is running it.
  struct Case {
    const char* name;
    std::function<void(Peer&)> end;
  };
  const Case cases[] = {
      {"Close", [](Peer& p) { p.conn->Close(); }},
      {"destroyed", [](Peer& p) { p.conn.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    Peer& victim = *peers_[0];
    // A duplicate, because the callback may destroy the connection and its own descriptor with it.
    int closed = dup(victim.conn->ClosedFd());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::promise<void> called;
    victim.conn->ForwardSocketAsync(sv[1], "127.0.0.1", 1, [&](Error err) {
      EXPECT_FALSE(err.Empty());
      c.end(victim);
      called.set_value();
    });
    // The time limit turns a deadlock in the callback into a failed test instead of a hang.
    ASSERT_EQ(called.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    pollfd p{closed, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 20000), 1);  // the connection ended once the callback returned
    close(closed);
    close(sv[0]);
    // The pool's only thread survived ending a connection from inside its own callback.
    EXPECT_EQ(Cat(*peers_[1]->conn, "still\n"), "still\n");
  }
}

TEST_F(SshThreadsTest, ThePoolGoingFirstEndsItsConnections) {
  ConnectAll();
  auto ch = peers_[0]->conn->OpenSession();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->Exec("sleep 30"));
  // Destroys the pool while the connections and an open channel still exist. Wait must return with
  // an error instead of waiting for a thread that is gone, and the connection objects stay valid
  // to be asked and destroyed later.
  pool_.reset();
  EXPECT_FALSE((*ch)->Wait().error.Empty());
  for (auto& p : peers_) EXPECT_FALSE(p->conn->Alive());
}

}  // namespace
}  // namespace tarvale::tunnel
