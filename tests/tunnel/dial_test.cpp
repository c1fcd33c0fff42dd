// DialSSH through the development server's gateway: WebSocket, TLS and SSH together.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include <gmock/gmock.h>

#include "libs/tunnel/sftp.h"
#include "libs/tunnel/ssh.h"
#include "tests/devserver/test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/random_bytes.h"

namespace tarvale::tunnel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using ::tarvale::testing::RandomBytes;

// Signs a user in to a development server, creates a space and dials it through the gateway URL
// with a token fetched for that space. The fixture holds the user and the space, and Token and URL
// turn them into the arguments of DialSSH. One test runs two large SFTP transfers over a single
// connection, one puts a TLS listener with a self-signed certificate before the same request
// handler, and one makes dials fail and checks the error text and the descriptors left behind.
class DialTest : public devserver::testing::DevServerTest {
 protected:
  void SetUp() override {
    // Goes before the base SetUp, so that the options already name this directory when the base
    // class does its work.
    options_.data_dir = dir_.Path();
    DevServerTest::SetUp();
    ada_ = Ada();
    space_ = CreateSpace(ada_).value("id", "");
    SpaceEvents(space_, ada_);  // returns once the space is ready
  }
  std::string Token() {
    auto r = Do("GET", "/api/spaces/" + space_ + "/connect", "", ada_);
    // EXPECT, since ASSERT needs a function that returns void; a refused request is reported with
    // its body.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("token", "");
  }
  std::string URL(const std::string& scheme, uint16_t port) {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/gateway/" + space_;
  }

  testing::TempDir dir_;
  std::string ada_, space_;
};

// Uploads data through its own SFTP channel and reads it back.
void RoundTrip(SshConnection& conn, const std::string& name, const std::string& data) {
  auto ch = conn.OpenSession();
  ASSERT_TRUE(ch) << ch.error().Message();
  ASSERT_TRUE((*ch)->Subsystem("sftp"));
  auto sftp = SftpClient::Start((*ch)->fd());
  ASSERT_TRUE(sftp) << sftp.error().Message();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Feeds from a second thread because 16 MiB does not fit in the socket buffer: writing it all
  // here would block before WriteFrom had begun to read.
  std::jthread feed([&] {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = write(sv[1], data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Closing this end is how WriteFrom learns that the input is over.
    close(sv[1]);
  });
  auto h = (*sftp)->Open(name, kSftpWrite | kSftpCreate | kSftpTruncate);
  ASSERT_TRUE(h) << h.error().Message();
  auto written = (*sftp)->WriteFrom(*h, sv[0]);
  feed.join();
  close(sv[0]);
  ASSERT_TRUE(written) << written.error().Message();
  ASSERT_TRUE((*sftp)->Close(*h));

  std::string path = "/tmp/dial-test-" + name + "-XXXXXX";
  int fd = mkstemp(path.data());
  auto r = (*sftp)->Open(name, kSftpRead);
  ASSERT_TRUE(r);
  auto n = (*sftp)->ReadTo(*r, fd);
  ASSERT_TRUE(n) << n.error().Message();
  std::string back(*n, '\0');
  // Reads from offset 0 whatever position ReadTo left the descriptor at.
  ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  close(fd);
  unlink(path.c_str());
  // Compares inside EXPECT_TRUE so that a mismatch does not print 16 MiB of bytes.
  EXPECT_TRUE(back == data) << name << " came back different";
}

TEST_F(DialTest, ConcurrentTransfersOnOneConnectionStayIntact) {
  auto conn = DialSSH(URL("ws", http_->Port()), Token(), false);
  ASSERT_TRUE(conn) << conn.error().Message();
  // Sizes and seeds differ, so bytes that strayed from one transfer into the other would show; the
  // odd byte also leaves b with an uneven end.
  std::string a = RandomBytes(16 * 1024 * 1024, 1), b = RandomBytes(16 * 1024 * 1024 + 1, 2);
  {
    // Both threads are joined at the end of this block, so Alive is asked only after the two
    // transfers are over.
    std::jthread t1([&] { RoundTrip(**conn, "a.bin", a); });
    std::jthread t2([&] { RoundTrip(**conn, "b.bin", b); });
  }
  EXPECT_TRUE((*conn)->Alive());
}

TEST_F(DialTest, SelfSignedGatewayNeedsInsecure) {
  auto cert = net::SelfSignedCertificate();
  ASSERT_TRUE(cert);
  net::HttpServer tls({.tls_cert_pem = cert->first, .tls_key_pem = cert->second},
                      [this](net::HttpRequest& req, net::ResponseWriter& w) { dev_->Serve(req, w); });
  ASSERT_TRUE(tls.Start());
  auto refused = DialSSH(URL("wss", tls.Port()), Token(), false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("websocket dial: "));
  auto conn = DialSSH(URL("wss", tls.Port()), Token(), true);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto ch = (*conn)->OpenSession();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->Exec("echo over tls"));
  (*ch)->CloseStdin();
  char buf[64] = {};
  // The 9 bytes expected fit in the zeroed 64-byte buffer, which leaves a terminator for the
  // string comparison.
  ASSERT_GT(read((*ch)->fd(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "over tls\n");
}

int OpenFds() {
  int n = 0;
  // The descriptor that the iterator itself holds is counted too, equally in each call, so
  // comparing two counts is still fair.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.is_symlink();
  return n;
}

TEST_F(DialTest, FailuresNameTheStep) {
  // A gateway that upgrades and then says nothing.
  net::HttpServer silent({}, [](net::HttpRequest&, net::ResponseWriter& w) {
    auto pipe = w.UpgradeWebSocket();
    if (!pipe) return;
    char buf[4096];
    // Holds the upgraded socket open without answering until the client goes away.
    while (read((*pipe)->fd(), buf, sizeof buf) > 0) {
    }
  });
  ASSERT_TRUE(silent.Start());
  // Counted after the silent server has started, so its listening socket belongs to the baseline.
  int fds_before = OpenFds();

  auto bad_token = DialSSH(URL("ws", http_->Port()), "not-a-token", false);
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().Message(), "websocket dial: bad handshake: 401 Unauthorized");

  // The handshake bound ends the wait.
  auto quiet = DialSSH("ws://127.0.0.1:" + std::to_string(silent.Port()) + "/g", "t", false,
                       {.ssh_handshake_timeout_seconds = 1});
  ASSERT_FALSE(quiet);
  EXPECT_THAT(quiet.error().Message(), StartsWith("ssh handshake: "));
  // Nothing of the failed attempts stays open.
  for (int i = 0; i < 100 && OpenFds() > fds_before; ++i) {
    // The servers let go of their ends on their own threads, so the count gets up to 100 × 20 ms =
    // 2 s to fall.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(OpenFds(), fds_before);

}

}  // namespace
}  // namespace tarvale::tunnel
