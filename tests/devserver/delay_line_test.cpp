// The gateway's delay line: late, but whole, in order, and closed when it should be.
#include "tools/devserver/delay_line.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tarvale::devserver::testing {
namespace {

using std::chrono::milliseconds;

bool WriteAll(int fd, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    // A send may take only part of the bytes, so the loop resumes at off. MSG_NOSIGNAL turns a
    // closed reader into an error return instead of a SIGPIPE that would kill the test process.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until EOF.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Needs no EOF, unlike ReadAll, so the connection can stay open for a reply. An early end or error
// gives a short string, which the caller's comparison catches.
std::string ReadExactly(int fd, size_t size) {
  std::string out;
  char buf[65536];
  while (out.size() < size) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, size - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Distinct at every offset, so a lost, doubled or swapped chunk shows.
std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps modulo 2^32. The low byte of such a sequence repeats every 256
    // steps, so the top byte is used.
    seed = seed * 1103515245 + 12345;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

class DelayLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = sv[0];
    outer_ = sv[1];
  }
  void TearDown() override {
    // The line goes first, while the descriptor it was started on is still open.
    line_.reset();
    close(peer_);
    close(outer_);
  }
  void Start(milliseconds delay) {
    auto line = DelayLine::Start(outer_, delay);
    // A failed assertion here returns from Start only, not from the test that called it.
    ASSERT_TRUE(line) << line.error().Message();
    line_ = std::move(*line);
  }

  int peer_ = -1;   // the client's side of the outer connection
  int outer_ = -1;  // what the gateway hands to the line
  std::unique_ptr<DelayLine> line_;
};

TEST_F(DelayLineTest, CarriesBothDirectionsWholeInOrderAndPassesEachEndOn) {
  Start(milliseconds(5));
  // Different seeds make bytes that ended up in the wrong direction show as well.
  const std::string up = Pattern(8 << 20, 1), down = Pattern(6 << 20, 2);
  std::string got_up, got_down;
  {
    // Both directions run at once, since megabytes do not fit in the socket buffers and a lone
    // writer would block. The threads join at the closing brace, so got_up is complete before it
    // is compared.
    std::jthread send_up([&] {
      EXPECT_TRUE(WriteAll(peer_, up));
      // Ends this direction only; without it ReadAll on the far side would never return.
      shutdown(peer_, SHUT_WR);
    });
    std::jthread send_down([&] {
      EXPECT_TRUE(WriteAll(line_->inner(), down));
      shutdown(line_->inner(), SHUT_WR);
    });
    std::jthread read_up([&] { got_up = ReadAll(line_->inner()); });
    got_down = ReadAll(peer_);
  }
  EXPECT_EQ(got_up.size(), up.size());
  EXPECT_TRUE(got_up == up) << "bytes changed or reordered on the way in";
  EXPECT_EQ(got_down.size(), down.size());
  EXPECT_TRUE(got_down == down) << "bytes changed or reordered on the way out";
}

TEST_F(DelayLineTest, HoldsEachDirectionAtLeastTheDelay) {
  const milliseconds delay(40);
  Start(delay);
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(WriteAll(peer_, "ping"));
  ASSERT_EQ(ReadExactly(line_->inner(), 4), "ping");
  ASSERT_TRUE(WriteAll(line_->inner(), "pong"));
  ASSERT_EQ(ReadExactly(peer_, 4), "pong");
  // The pong leaves only after the ping arrived, so the delays add up: 40 + 40 = 80 ms at least.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2 * delay);
}

TEST_F(DelayLineTest, ClosingDeliversWhatIsQueuedThenEndsTheOuterSide) {
  Start(milliseconds(30));
  ASSERT_TRUE(WriteAll(line_->inner(), "last words"));
  // The peer never closes its side; closing must not wait for it.
  line_.reset();
  // outer_ stays open until TearDown, so the EOF that ends this read has to come from the line.
  EXPECT_EQ(ReadAll(peer_), "last words");
}

}  // namespace
}  // namespace tarvale::devserver::testing
