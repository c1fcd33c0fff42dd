// SshConnection against the development server's SSH server on a socketpair.
#include "libs/tunnel/ssh.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "libs/tunnel/sftp.h"
#include "tests/tunnel/space_ssh.h"

namespace tarvale::tunnel {
namespace {

using ::testing::HasSubstr;

using namespace testing_support;

// Every case on a connection's own thread and on a pool thread shared with
// another connection.
class SshConnectionTest : public SpaceSshTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Done in the constructor because the base SetUp reads threads_ when it dials. In the other
  // variant threads_ stays null.
  SshConnectionTest() {
    if (GetParam()) {
      pool_ = std::make_unique<SshThreads>(1);
      threads_ = pool_.get();
    }
  }
  void SetUp() override {
    SpaceSshTest::SetUp();
    // Without a pool there is no thread to share, so neighbour_ stays null and TearDown skips its
    // checks.
    if (!pool_) return;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    neighbour_fds_ = {sv[0], sv[1]};
    devserver::SpaceSandbox box{.dir = neighbour_dir_.Path(), .bwrap = false};
    neighbour_server_ = std::jthread([fd = sv[1], box] { devserver::ServeSpaceSsh(fd, box); });
    DialOptions opts;
    opts.threads = threads_;
    auto conn = ConnectSSHOverFd(sv[0], opts);
    ASSERT_TRUE(conn) << conn.error().Message();
    neighbour_ = std::move(*conn);
    // Open beside the connection under test, on the same thread.
    auto ch = neighbour_->OpenSession();
    ASSERT_TRUE(ch);
    // With no input yet, cat just waits. The channel thus stays open through the whole case, and
    // TearDown can still send through it.
    ASSERT_TRUE((*ch)->Exec("cat"));
    neighbour_channel_ = std::move(*ch);
  }
  void TearDown() override {
    if (neighbour_) {
      // Unharmed by whatever the case did to the other connection.
      EXPECT_TRUE(neighbour_->Alive());
      int fd = neighbour_channel_->fd();
      WriteAll(fd, "ping\n");
      // Ends cat's input, so it exits and ReadAll gets its EOF. Without this the read would wait
      // forever.
      neighbour_channel_->CloseStdin();
      EXPECT_EQ(ReadAll(fd), "ping\n");
      // Channel, connection, server, descriptors: each is let go before what it depends on.
      neighbour_channel_.reset();
      neighbour_.reset();
      shutdown(neighbour_fds_[1], SHUT_RDWR);
      neighbour_server_.join();
      for (int fd : neighbour_fds_) close(fd);
    }
    // Last, because pool_ is a member and is still there while the base class drops conn_.
    SpaceSshTest::TearDown();
  }

  struct Run {
    std::string out, err;
    ChannelExit exit;
  };
  // Runs a command to its end with input, output and standard error all moving at once. Handling
  // them one after another could deadlock: a command blocked on a full standard error would stop
  // reading its input and never finish its output.
  Run Exec(const std::string& command, const std::string& input = "") {
    Run r;
    auto ch = conn_->OpenSession();
    EXPECT_TRUE(ch) << ch.error().Message();
    if (!ch) return r;
    auto started = (*ch)->Exec(command);
    EXPECT_TRUE(started) << started.error().Message();
    int fd = (*ch)->fd();
    // Standard input is closed even when input is empty, otherwise a command such as cat would
    // never see its end.
    std::jthread feeder([&] {
      WriteAll(fd, input);
      (*ch)->CloseStdin();
    });
    std::jthread err_reader([&] { r.err = ReadAll((*ch)->stderr_fd()); });
    r.out = ReadAll(fd);
    // Both threads use r and ch by reference, so they must be finished before r is returned and ch
    // goes away.
    feeder.join();
    err_reader.join();
    r.exit = (*ch)->Wait();
    return r;
  }

  std::unique_ptr<SshThreads> pool_;
  ::tarvale::testing::TempDir neighbour_dir_;
  std::array<int, 2> neighbour_fds_{-1, -1};
  std::jthread neighbour_server_;
  std::unique_ptr<SshConnection> neighbour_;
  std::unique_ptr<Channel> neighbour_channel_;
};

INSTANTIATE_TEST_SUITE_P(Threads, SshConnectionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pooled" : "OwnThread"; });


TEST_P(SshConnectionTest, ExecPassesOutputsAndHowTheCommandEnded) {
  auto r = Exec("echo out; echo err >&2; exit 7");
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit.status, 7);
  EXPECT_TRUE(r.exit.error.Empty());

  // The shell kills itself, so there is a signal name, without the SIG prefix, and no exit status.
  r = Exec("kill -TERM $$");
  EXPECT_EQ(r.exit.signal, "TERM");
  EXPECT_FALSE(r.exit.status);

  r = Exec("pwd");
  EXPECT_EQ(r.out, dir_.Path() + "\n");
}

TEST_P(SshConnectionTest, StandardErrorCanBeMergedOrDropped) {
  auto merged = conn_->OpenSession({.stderr_mode = SessionOptions::Stderr::kMerge});
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)->stderr_fd(), -1);
  // The pause keeps the two writes apart in time, so the expected order does not depend on how
  // closely the streams are merged.
  ASSERT_TRUE((*merged)->Exec("echo out; sleep 0.1; echo err >&2"));
  (*merged)->CloseStdin();
  EXPECT_EQ(ReadAll((*merged)->fd()), "out\nerr\n");

  // Far more standard error than any window: dropping it must not hold up the rest.
  auto dropped = conn_->OpenSession({.stderr_mode = SessionOptions::Stderr::kDiscard});
  ASSERT_TRUE(dropped);
  ASSERT_TRUE((*dropped)->Exec("head -c 8000000 /dev/zero >&2; echo done"));
  (*dropped)->CloseStdin();
  EXPECT_EQ(ReadAll((*dropped)->fd()), "done\n");
  EXPECT_EQ((*dropped)->Wait().status, 0);
}

TEST_P(SshConnectionTest, LargeInputAndOutputArriveIntact) {
  // More than every window and buffer on the way, in both directions at once.
  std::string data = RandomBytes(24 * 1024 * 1024 + 3, 7);
  // The size is 25165827 bytes. The extra 3 keep it from being a multiple of a power-of-two
  // buffer, so the last piece is a short one.
  auto r = Exec("cat", data);
  EXPECT_EQ(r.exit.status, 0);
  // Sizes are compared first for a readable message. The contents go through EXPECT_TRUE so that a
  // mismatch does not print megabytes of binary data.
  EXPECT_EQ(r.out.size(), data.size());
  EXPECT_TRUE(r.out == data);
}

TEST_P(SshConnectionTest, ConcurrentChannelsKeepTheirBytesApart) {
  std::string a = RandomBytes(8 * 1024 * 1024, 1), b = RandomBytes(8 * 1024 * 1024, 2);
  Run ra, rb;
  {
    // The enclosing block joins both threads before ra and rb are read.
    std::jthread t1([&] { ra = Exec("cat", a); });
    std::jthread t2([&] { rb = Exec("cat", b); });
  }
  EXPECT_TRUE(ra.out == a);
  EXPECT_TRUE(rb.out == b);
}

TEST_P(SshConnectionTest, SftpRunsOnTheSubsystemChannel) {
  auto ch = conn_->OpenSession();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->Subsystem("sftp"));
  // The client talks over the channel's descriptor. It is declared after ch and so destroyed
  // before it.
  auto sftp = SftpClient::Start((*ch)->fd());
  ASSERT_TRUE(sftp) << sftp.error().Message();
  ASSERT_TRUE((*sftp)->MkdirAll("x/y"));
  auto st = (*sftp)->Stat("x/y");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsDir());

  auto refused = conn_->OpenSession();
  ASSERT_TRUE(refused);
  EXPECT_FALSE((*refused)->Subsystem("nonesuch"));
}

TEST_P(SshConnectionTest, ForwardSocketReachesATcpServer) {
  int port = 0;
  int listener = ListenAnyLoopback(port);
  ASSERT_GE(listener, 0);
  std::jthread echo([listener] {
    int c = accept(listener, nullptr, nullptr);
    // Reads to EOF before answering, so a reply comes only if the half-close below is carried
    // through to this server.
    std::string got = ReadAll(c);
    WriteAll(c, "echo:" + got);
    close(c);
  });

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // sv[1] is handed over to the connection. The test closes only its own end, here and after the
  // refused forward below.
  auto r = conn_->ForwardSocket(sv[1], "127.0.0.1", port);
  ASSERT_TRUE(r) << r.error().Message();
  WriteAll(sv[0], "hello");
  shutdown(sv[0], SHUT_WR);
  EXPECT_EQ(ReadAll(sv[0]), "echo:hello");
  close(sv[0]);
  echo.join();
  close(listener);

  int bad[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bad), 0);
  EXPECT_FALSE(conn_->ForwardSocket(bad[1], "127.0.0.1", 1));  // nothing listens
  close(bad[0]);
}

TEST_P(SshConnectionTest, ForwardsCarryLargeStreamsBothWaysAtOnce) {
  // Several forwards on the one loop, each more than a window in each direction,
  // against a server that echoes while it still receives.
  constexpr int kForwards = 3;
  int port = 0;
  int listener = ListenAnyLoopback(port);
  ASSERT_GE(listener, 0);
  std::jthread server([listener] {
    std::vector<std::jthread> echoes;
    for (int i = 0; i < kForwards; ++i) {
      int c = accept(listener, nullptr, nullptr);
      // A failed accept ends the loop. Leaving the lambda destroys echoes, which joins the echo
      // threads started so far.
      if (c < 0) return;
      echoes.emplace_back([c] {
        char buf[65536];
        ssize_t n;
        while ((n = read(c, buf, sizeof buf)) > 0) WriteAll(c, {buf, static_cast<size_t>(n)});
        close(c);
      });
    }
  });

  std::vector<std::string> sent, got(kForwards);
  // The lengths differ by one byte each, 6291456, 6291457 and 6291458, so streams that got swapped
  // would already show in the size check.
  for (int i = 0; i < kForwards; ++i) sent.push_back(RandomBytes(6 * 1024 * 1024 + i, 10 + i));
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kForwards; ++i) {
      // i is captured by value because the loop goes on changing it. got already has its full
      // size, so each thread writes its own element and nothing is reallocated.
      clients.emplace_back([&, i] {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        auto r = conn_->ForwardSocket(sv[1], "127.0.0.1", port);
        if (!r) {
          ADD_FAILURE() << r.error().Message();
          close(sv[0]);
          return;
        }
        // Sending needs its own thread. If one thread sent everything before reading, the echo
        // would back up until both sides were blocked.
        std::jthread feeder([&] {
          WriteAll(sv[0], sent[i]);
          shutdown(sv[0], SHUT_WR);
        });
        got[i] = ReadAll(sv[0]);
        feeder.join();
        close(sv[0]);
      });
    }
  }
  shutdown(listener, SHUT_RDWR);  // wakes the server if a forward never connected
  server.join();
  close(listener);
  for (int i = 0; i < kForwards; ++i) {
    EXPECT_EQ(got[i].size(), sent[i].size()) << i;
    EXPECT_TRUE(got[i] == sent[i]) << i;
  }
}

TEST_P(SshConnectionTest, AReaderThatGoesAwayEndsOnlyItsOwnStream) {
  // The loop's writes to a socket nobody reads any more fail, as for a closed reader.
  // Standard error is then dropped: it must not hold up standard output.
  auto quiet = conn_->OpenSession();
  ASSERT_TRUE(quiet);
  // A shutdown, not a close: the channel still holds this descriptor, and closing it here could
  // let the number be reused under it.
  ASSERT_EQ(shutdown((*quiet)->stderr_fd(), SHUT_RD), 0);
  ASSERT_TRUE((*quiet)->Exec("head -c 8000000 /dev/zero >&2; echo done"));
  (*quiet)->CloseStdin();
  EXPECT_EQ(ReadAll((*quiet)->fd()), "done\n");
  EXPECT_EQ((*quiet)->Wait().status, 0);

  // Without a reader for standard output the channel closes, however much the
  // command would still write, and the connection carries on.
  auto endless = conn_->OpenSession();
  ASSERT_TRUE(endless);
  ASSERT_TRUE((*endless)->Exec("yes"));
  char buf[4096];
  // One successful read proves that the command is already writing when its reader goes away.
  ASSERT_GT(read((*endless)->fd(), buf, sizeof buf), 0);
  ASSERT_EQ(shutdown((*endless)->fd(), SHUT_RD), 0);
  // Losing the reader ends the channel without an error, unlike a lost transport. The command
  // after it shows that the connection is still usable.
  EXPECT_TRUE((*endless)->Wait().error.Empty());
  EXPECT_EQ(Exec("echo still").out, "still\n");
}

TEST_P(SshConnectionTest, ALostTransportEndsChannelsAndLaterCalls) {
  auto ch = conn_->OpenSession();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->Exec("sleep 30"));
  // Cuts the connection from the server's side while the command sleeps. Wait must then report an
  // error and no status, since nobody learned how the command ended.
  shutdown(server_fd_, SHUT_RDWR);
  auto exit = (*ch)->Wait();
  EXPECT_FALSE(exit.error.Empty());
  EXPECT_FALSE(exit.status);
  EXPECT_FALSE(conn_->Alive());
  auto again = conn_->OpenSession();
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace tarvale::tunnel
