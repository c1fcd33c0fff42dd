// The interactive session's hold on the terminal: it ends with the session,
// and a signal that ends the program gives the terminal back first.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "apps/cli/commands/spaces.h"
#include "apps/cli/terminal/connect.h"
#include "tests/cli_app/in_process_service.h"

namespace tarvale::terminal {
namespace {

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SIGTERM stays pending for the session's own watcher, whatever thread
    // the kernel would pick: blocked before any thread of the test exists.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old_mask_);
    svc_.emplace();
    svc_->LoginAs(t_, "ada@example.com");
    auto client = t_.ctx.APIClient();
    auto id = commands::resolveSessionID(t_.ctx, *client, "api-refactor");
    ASSERT_TRUE(id);
    auto info = client->ConnectSpace(*id);
    ASSERT_TRUE(info);
    url_ = info->WSUrl;
    token_ = info->Token;
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(slave_, &cooked_), 0);
  }
  void TearDown() override {
    close(master_);
    close(slave_);
    svc_.reset();
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  std::future<Result<void>> Start() {
    return std::async(std::launch::async, [this] {
      return Connect(url_, token_, nullptr, nullptr, false, {slave_, slave_, slave_, &status_});
    });
  }
  // Reads what the terminal shows until it holds `want`.
  bool Await(const std::string& want) {
    std::string screen;
    for (int i = 0; i < 200 && screen.find(want) == std::string::npos; ++i) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) screen.append(buf, static_cast<size_t>(n));
    }
    return screen.find(want) != std::string::npos;
  }

  std::optional<testing::InProcessService> svc_;
  testing::TestContext t_;
  std::string url_, token_;
  int master_ = -1, slave_ = -1;
  termios cooked_{};
  sigset_t old_mask_{};
  std::ostringstream status_;
};

TEST_F(ConnectTest, AfterTheSessionTheNextLineIsTheCallers) {
  auto session = Start();
  ASSERT_EQ(write(master_, "echo $((6*7))\r", 14), 14);
  ASSERT_TRUE(Await("42"));
  ASSERT_EQ(write(master_, "exit\r", 5), 5);
  ASSERT_EQ(session.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(session.get());
  termios now{};
  ASSERT_EQ(tcgetattr(slave_, &now), 0);
  EXPECT_EQ(now.c_lflag, cooked_.c_lflag);  // the terminal is cooked again
  ASSERT_EQ(write(master_, "typed after\n", 12), 12);
  pollfd p{slave_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[64];
  ssize_t n = read(slave_, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "typed after\n");
}

TEST_F(ConnectTest, SigtermGivesTheTerminalBackAndEndsWithItsStatus) {
  auto session = Start();
  ASSERT_EQ(write(master_, "echo $((6*7))\r", 14), 14);
  ASSERT_TRUE(Await("42"));
  termios raw{};
  ASSERT_EQ(tcgetattr(slave_, &raw), 0);
  EXPECT_EQ(raw.c_lflag & ECHO, 0u);  // raw while the session runs
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_EQ(session.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = session.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ExitCode(), 128 + SIGTERM);
  termios now{};
  ASSERT_EQ(tcgetattr(slave_, &now), 0);
  EXPECT_EQ(now.c_lflag, cooked_.c_lflag);
  EXPECT_NE(now.c_lflag & ECHO, 0u);
}

}  // namespace
}  // namespace tarvale::terminal
