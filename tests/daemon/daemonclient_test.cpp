// The client's daemon operations against a real socket server.
#include "libs/daemonclient/client.h"

#include <gmock/gmock.h>

#include "libs/net/event_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tarvale::daemonclient {
namespace {

TEST(DaemonClientTest, RepliesAndErrors) {
  testing::TempDir dir;
  std::string path = dir.Path() + "/daemon.sock";
  // The client can be made before the server exists; the same object is used again once the socket
  // is listening.
  Client client(path);
  EXPECT_FALSE(client.IsRunning());  // no socket

  // The loop and the router are declared before the server that refers to them, so they outlive
  // it.
  net::EventLoop loop;
  net::Router r;
  r.Handle("GET", "/status", [](net::HttpRequest&, net::ResponseWriter& w) {
    net::WriteJSON(w, 200, R"({"version":"0.7.0","uptime_seconds":3,"tracked_sessions":1,"web_port":6820})");
  });
  r.Handle("GET", "/sessions", [](net::HttpRequest&, net::ResponseWriter& w) {
    // The client is expected to pass this message on as its own error text.
    net::WriteError(w, 404, "session not tracked");
  });
  // A failure status without a body leaves no message to pass on, so the client has to name the
  // status and path itself.
  r.Handle("POST", "/ssh-config/refresh", [](net::HttpRequest&, net::ResponseWriter& w) { w.SetStatus(500); });
  r.Handle("POST", "/reload", [](net::HttpRequest& req, net::ResponseWriter& w) {
    // Reload must send the JSON text null as its body; anything else gets 400 and fails the check
    // below.
    w.SetStatus(req.body == "null" ? 201 : 400);
  });
  r.Handle("POST", "/ssh-config/install", [](net::HttpRequest&, net::ResponseWriter& w) { w.SetStatus(204); });
  net::EventServer server(loop, [&r](net::HttpRequest& req, std::shared_ptr<net::Reply> reply) {
    net::ReplyWith(r, req, reply);
  });
  ASSERT_TRUE(server.ListenUnix(path));

  auto st = client.GetStatus();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Version, "0.7.0");
  EXPECT_EQ(st->TrackedSessions, 1);
  EXPECT_EQ(client.ListSessions().error().Message(), "session not tracked");
  EXPECT_EQ(client.SSHConfigRefresh().error().Message(), "daemon: unexpected status 500 for /ssh-config/refresh");
  // Success is not tied to 200: a 201 and an empty 204 are accepted as well.
  EXPECT_TRUE(client.Reload());            // 201
  EXPECT_TRUE(client.SSHConfigInstall());  // 204
  EXPECT_EQ(client.ListMounts().error().Message(), "not found");  // the router's own 404 body
}

// The client looks where the daemon listens: ~/.tarvale/daemon.sock, or the
// socket TARVALE_DAEMON_SOCK names.
TEST(DaemonClientTest, TheDefaultSocketFollowsTheDaemonsOverride) {
  testing::TempDir home;
  testing::ScopedEnv env_home{"HOME", home.Path()};
  testing::ScopedEnv no_override{"TARVALE_DAEMON_SOCK", ""};
  EXPECT_EQ(DefaultSocketPath(), home.Path() + "/.tarvale/daemon.sock");

  const std::string elsewhere = home.Path() + "/elsewhere.sock";
  testing::ScopedEnv override_sock{"TARVALE_DAEMON_SOCK", elsewhere};
  EXPECT_EQ(DefaultSocketPath(), elsewhere);
  net::EventLoop loop;
  net::Router r;
  r.Handle("GET", "/status", [](net::HttpRequest&, net::ResponseWriter& w) {
    net::WriteJSON(w, 200, R"({"version":"9.9.9","uptime_seconds":1,"tracked_sessions":0,"web_port":0})");
  });
  net::EventServer server(loop, [&r](net::HttpRequest& req, std::shared_ptr<net::Reply> reply) {
    net::ReplyWith(r, req, reply);
  });
  ASSERT_TRUE(server.ListenUnix(elsewhere));
  auto st = Client().GetStatus();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Version, "9.9.9");
}

}  // namespace
}  // namespace tarvale::daemonclient
