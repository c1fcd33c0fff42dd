// Desktop notifications on a real session bus: a private dbus-daemon and a
// small service owning org.freedesktop.Notifications that records each call.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>

#include "apps/daemon/notify/notifier.h"
#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tarvale::daemon::notify {
namespace {

// Starts argv with its standard output on a pipe and returns once it has
// printed its first line.
pid_t StartAndReadLine(std::vector<std::string> argv, std::string* line) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  auto pid = StartProcess({.argv = std::move(argv), .capture_output = false, .stdout_fd = fds[1]});
  ::close(fds[1]);
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') *line += c;
  ::close(fds[0]);
  return pid ? *pid : -1;
}

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string address;
    bus_ = StartAndReadLine({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, &address);
    ASSERT_GT(bus_, 0);
    ASSERT_FALSE(address.empty());
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", address);
    std::string ready;
    listener_ = StartAndReadLine({TARVALE_NOTIFY_LISTENER, seen_}, &ready);
    ASSERT_EQ(ready, "ready");
  }
  void TearDown() override {
    for (pid_t pid : {listener_, bus_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string Seen() { return ReadFile(seen_).value_or(""); }

  testing::TempDir dir_;
  std::string seen_ = dir_.Path() + "/seen";
  pid_t bus_ = -1, listener_ = -1;
  std::optional<testing::ScopedEnv> bus_env_;
};

TEST_F(NotifierTest, SendsWhatItsSettingsAllow) {
  int log_fds[2];
  ASSERT_EQ(::pipe2(log_fds, O_CLOEXEC | O_NONBLOCK), 0);
  log::Logger logger(log_fds[1]);
  Notifier n(dir_.Path() + "/daemon-notifications.json", &logger);
  n.OnSpaceStateChange("web", "bootstrapping", "ready");
  n.OnSpaceStateChange("web", "running", "ready");  // not a start: nothing
  n.OnSpaceStateChange("api", "ready", "error");
  n.OnTunnelDrop("0123456789abcdef");
  EXPECT_EQ(Seen(), "Tarvale|web is ready|\nTarvale|api failed|\nTarvale|Tunnel 0123456789abcdef dropped|\n");

  ASSERT_TRUE(n.SetConfig({.OnReady = false, .OnError = true, .OnTunnelDrop = false}));
  n.OnSpaceStateChange("web", "bootstrapping", "ready");
  n.OnTunnelDrop("0123456789abcdef");
  EXPECT_EQ(Seen(), "Tarvale|web is ready|\nTarvale|api failed|\nTarvale|Tunnel 0123456789abcdef dropped|\n");
  // The settings file is what a new notifier starts from.
  Notifier again(dir_.Path() + "/daemon-notifications.json", &logger);
  EXPECT_FALSE(again.Config().OnReady);
  EXPECT_TRUE(again.Config().OnError);

  // No service on the bus: the failure is logged, nothing else happens.
  ::kill(listener_, SIGTERM);
  ::waitpid(listener_, nullptr, 0);
  listener_ = -1;
  n.OnSpaceStateChange("api", "ready", "error");
  char buf[4096];
  ssize_t got = ::read(log_fds[0], buf, sizeof buf);
  EXPECT_THAT(std::string(buf, got > 0 ? static_cast<size_t>(got) : 0),
              ::testing::HasSubstr("\"msg\":\"desktop notification failed\""));
  ::close(log_fds[0]);
  ::close(log_fds[1]);
}

TEST(NotifySettingsTest, MissingKeysKeepTheDefaultsAndWrongTypesAreRefused) {
  auto s = ParseSettings(R"({"on_error":false})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->OnReady && !s->OnError && s->OnTunnelDrop);
  EXPECT_FALSE(ParseSettings(R"({"on_ready":"yes"})"));
  EXPECT_FALSE(ParseSettings("[]"));
  EXPECT_EQ(SettingsJSON({}), "{\n  \"on_ready\": true,\n  \"on_error\": true,\n  \"on_tunnel_drop\": true\n}");
}

}  // namespace
}  // namespace tarvale::daemon::notify
