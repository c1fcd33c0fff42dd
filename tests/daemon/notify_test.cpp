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
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace tarvale::daemon::notify {
namespace {

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  }
  std::string Seen() { return bus_.Seen(); }

  testing::TempDir dir_;
  testing::SessionBus bus_{TARVALE_NOTIFY_LISTENER};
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

  // A name is the service's text: it reaches the server as text, not markup.
  n.OnSpaceStateChange("<a href=\"https://x.example\">re-login</a> & \x1b]0;t\a\n", "ready", "error");
  EXPECT_THAT(Seen(), ::testing::EndsWith(
                          "Tarvale|&lt;a href=\"https://x.example\"&gt;re-login&lt;/a&gt; &amp; ]0;t failed|\n"));
  const std::string sent = Seen();

  ASSERT_TRUE(n.SetConfig({.OnReady = false, .OnError = true, .OnTunnelDrop = false}));
  n.OnSpaceStateChange("web", "bootstrapping", "ready");
  n.OnTunnelDrop("0123456789abcdef");
  EXPECT_EQ(Seen(), sent);
  // The settings file is what a new notifier starts from.
  Notifier again(dir_.Path() + "/daemon-notifications.json", &logger);
  EXPECT_FALSE(again.Config().OnReady);
  EXPECT_TRUE(again.Config().OnError);

  // No service on the bus: the failure is logged, nothing else happens.
  bus_.StopListener();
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
