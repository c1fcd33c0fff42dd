// `spaces proxy`: the target forms it accepts and the relay itself.
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/cli/commands/spaces.h"
#include "apps/cli/terminal/proxy.h"
#include "tests/cli_app/in_process_service.h"
#include "tests/cli_app/test_context.h"
#include "tests/cli_app/scripted_server.h"

namespace tarvale::commands {
namespace {

using testing::ScriptedServer;

// Runs target strings, gateway addresses and raw bytes through the proxy code, with loopback
// servers playing the API and the gateway. The target tests turn typed text into a space id or an
// exact error message, and the URL tests need no server. The relay tests turn the server's http
// address into a ws one and use pipes in place of standard input and output. What a server's
// script captures by reference is declared before the server, because the script runs while the
// test is still going on.
TEST(ProxyTargetTest, HostNamesAndSessionReferences) {
  // Answers each request with the same list, whatever the path. Both spaces have the name and slug
  // "web", so the org is what tells web.acme from web.other.
  ScriptedServer srv([](net::HttpRequest&, net::ResponseWriter& w) {
    net::WriteJSON(w, 200, R"([
      {"id":"11111111-0000-4000-8000-000000000001","name":"web","slug":"web","org_slug":"acme","state":"ready"},
      {"id":"22222222-0000-4000-8000-000000000002","name":"web","slug":"web","org_slug":"other","state":"ready"}])");
  });
  api::Client client(srv.URL(), "t", false);
  testing::TestContext t;
  // An empty err means the lookup must succeed with want; otherwise err is the whole message. Text
  // of the form slug.org, with or without a final .tarvale, is trimmed and matched without regard
  // to case, so " WEB.ACME " gives the first id. "2222" has no dot and matches as the start of an
  // id.
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"web.acme.tarvale", "11111111-0000-4000-8000-000000000001", ""},
      {" WEB.ACME ", "11111111-0000-4000-8000-000000000001", ""},
      {"web.other", "22222222-0000-4000-8000-000000000002", ""},
      {"web.nowhere", "", "no space \"web\" found in org \"nowhere\""},
      {"2222", "22222222-0000-4000-8000-000000000002", ""},
      {"a.b.c", "", "no session found matching \"a.b.c\""},  // two dots: a plain reference
      {"web", "11111111-0000-4000-8000-000000000001", ""},    // exact name, first one wins
  };
  for (const auto& c : cases) {
    auto r = resolveProxyTarget(t.ctx, client, c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// The managed SSH configuration ends the options with "--", so that a slug
// beginning with "-" is still the target and not a flag.
TEST(ProxyTargetTest, AHostAfterDoubleDashIsTheTarget) {
  // The list request succeeds and the connect request fails, so the command's error tells how far
  // it got.
  ScriptedServer srv([](net::HttpRequest& req, net::ResponseWriter& w) {
    if (req.path.ends_with("/connect")) return net::WriteError(w, 409, "space is not up");
    net::WriteJSON(w, 200, R"([{"id":"33333333-0000-4000-8000-000000000003","name":"x","slug":"-oevil",
                              "org_slug":"acme","state":"ready"}])");
  });
  testing::TestContext t;
  t.cfg.APIURL = srv.URL();
  t.cfg.Token = "t";
  ASSERT_FALSE(testing::RunCommand(t, {"spaces", "proxy", "--", "-oevil.acme.tarvale"}));
  // This message can come only from the connect request, so "-oevil" was looked up as a slug;
  // reading it as a flag would have failed earlier with other text.
  EXPECT_EQ(t.err.str(), "Error: get connect info: space is not up\n");
}

TEST(ProxyTest, GatewayURLs) {
  EXPECT_EQ(tunnel::GatewayURLWithToken("wss://gw.example/connect/s1", "a.b-c_d"),
            "wss://gw.example/connect/s1?token=a.b-c_d");
  EXPECT_EQ(tunnel::GatewayURLWithToken("wss://gw.example/g?region=eu", "t"), "wss://gw.example/g?region=eu&token=t");
  config::Config cfg;
  cfg.GatewayURL = "ws://localhost:8081";
  EXPECT_EQ(spacedial::GatewayURL(cfg, sdk::ConnectResponse{}, "s1"), "ws://localhost:8081/connect/s1");
  EXPECT_EQ(spacedial::GatewayURL(cfg, sdk::ConnectResponse{"wss://x/gw", "t", ""}, "s1"), "wss://x/gw");
}

// A gateway that echoes every byte back.
TEST(ProxyTest, RelaysBothWaysAndEndsWhenInputCloses) {
  std::string seen_token;
  ScriptedServer gateway([&](net::HttpRequest& req, net::ResponseWriter& w) {
    // Stored before the upgrade, so once echoed bytes have come back the value is already set.
    seen_token = req.Query("token");
    auto ws = w.UpgradeWebSocket();
    if (!ws) return;
    char buf[4096];
    while (true) {
      ssize_t n = ::read((*ws)->fd(), buf, sizeof buf);
      // Ends at end of input, on a read error or on a short write, and the handler then returns.
      if (n <= 0 || ::write((*ws)->fd(), buf, static_cast<size_t>(n)) != n) break;
    }
  });
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::string ws_url = "ws" + gateway.URL().substr(4) + "/gateway/s1";
  Result<void> result;
  // The call blocks until its input closes, so it needs its own thread. result is written there
  // and may be read only after the join.
  std::thread relay([&] { result = terminal::Proxy(ws_url, "tok", false, in[0], out[1]); });
  // 14 bytes of greeting and 100000 of filler make 100014, more than the usual 64 KiB a Linux pipe
  // holds, so the write below can finish only while the relay is draining the pipe.
  std::string payload = "SSH-2.0-test\r\n" + std::string(100000, 'z');
  ASSERT_EQ(write(in[1], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  std::string echoed;
  char buf[65536];
  // A read may return any part of the stream, so pieces are gathered until the full length is
  // back.
  while (echoed.size() < payload.size()) {
    ssize_t n = read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    echoed.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(echoed, payload);
  // Must come before the join: with this end still open the relay would go on waiting for input.
  close(in[1]);  // end of input ends the connection and the command
  relay.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(seen_token, "tok");
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

TEST(ProxyTest, RefusedGatewayIsADialError) {
  ScriptedServer gateway([](net::HttpRequest&, net::ResponseWriter& w) { net::WriteError(w, 401, "bad token"); });
  // The handshake is refused before there is a connection to relay, so the process's own
  // descriptors 0 and 1 can be passed. The status line ends up in the message; the body text "bad
  // token" does not.
  auto r = terminal::Proxy("ws" + gateway.URL().substr(4) + "/gateway/s1", "x", false, 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "websocket dial: bad handshake: 401 Unauthorized");
}

}  // namespace
}  // namespace tarvale::commands
