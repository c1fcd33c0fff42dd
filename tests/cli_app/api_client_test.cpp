/*
 * Tests the API client and its transport over real loopback connections. ScriptedServer answers
 * through a handler and records each request, so tests can check both the result and what was
 * sent. RawServer instead sends fixed bytes, for replies that are malformed or cut short. Further
 * tests cover the replay after a 401 with a renewed token, certificate checks, and a token refresh
 * against the development server.
 */
#include "apps/cli/commands/context.h"
#include "libs/api/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/api/transport.h"
#include "libs/net/http_server.h"
#include "tests/cli_app/scripted_server.h"
#include "tests/support/loopback.h"
#include "tools/devserver/server.h"

namespace tarvale::api {
namespace {

using testing::ScriptedServer;

TEST(ClientTest, TrailingSlashesGiveTheSameURLs) {
  ScriptedServer srv([](auto&, auto& w) { net::WriteJSON(w, 200, R"({"version":"1.2.3"})"); });
  for (std::string suffix : {"", "/", "///"}) {
    Client c(srv.URL() + suffix, "", false);
    ASSERT_EQ(*c.ServerVersion(), "1.2.3");
  }
  // The server outlives all three clients, so this list holds one request per suffix, and every
  // one must have the same path without doubled slashes.
  for (const auto& req : srv.Seen()) EXPECT_EQ(req.target, "/api/version");
}

TEST(ClientTest, StatusAndErrorBodyRules) {
  struct Case {
    int status;
    std::string body;
    std::string want_error;  // empty = success
  } cases[] = {
      {200, R"({"version":"x"})", ""},
      {200, "", ""},  // empty body with the expected status succeeds
      {201, R"({"version":"x"})", "unexpected status 201 from POST /api/echo"},
      {201, R"({"error":"created elsewhere"})", "created elsewhere"},
      {404, R"({"error":"space not found"})", "space not found"},
      {404, "", "unexpected status 404 from POST /api/echo"},
      {404, "<html>nope</html>", "unexpected status 404 from POST /api/echo"},
      {404, R"({"error":""})", "unexpected status 404 from POST /api/echo"},
      {500, R"({"error":"boom"})", "boom"},
  };
  // Each case gets its own server, so the request count below is exactly one. Only status 200
  // counts as success here: even a 201 with a valid body fails. The error text comes from a
  // non-empty "error" field in the body, and otherwise from the status and path.
  for (const auto& c : cases) {
    ScriptedServer srv([&](auto&, auto& w) {
      w.SetStatus(c.status);
      w.Write(c.body);
    });
    Client client(srv.URL(), "tok", false);
    auto r = client.post("/api/echo", sdk::Json{{"a", "<b>"}});
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.status << " " << c.body;
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
    auto seen = srv.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].Header("User-Agent"), "");
    EXPECT_EQ(seen[0].body, R"({"a":"\u003cb\u003e"})");
  }
}

TEST(ClientTest, UndecodableReplyAndTransportFailure) {
  ScriptedServer srv([](auto&, auto& w) { net::WriteJSON(w, 200, "{not json"); });
  auto r = Client(srv.URL(), "", false).ServerVersion();
  ASSERT_FALSE(r);
  // rfind with position 0 returns 0 only when the text starts with the prefix. The rest of the
  // message is left open.
  EXPECT_EQ(r.error().Message().rfind("decode response: ", 0), 0u);

  // A port nobody listens on: bind one, note it, close it.
  uint16_t port;
  {
    net::HttpServer tmp({}, [](auto&, auto&) {});
    ASSERT_TRUE(tmp.Start());
    // The port has to be read while the server is alive. The end of this block destroys it, so the
    // request below finds no listener.
    port = tmp.Port();
  }
  auto t = Client("http://127.0.0.1:" + std::to_string(port), "", false).ServerVersion();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message().rfind("request GET /api/version: ", 0), 0u) << t.error().Message();
  // The transport error must keep the underlying error as its cause and not just copy its text.
  ASSERT_NE(t.error().Cause(), nullptr);
}

// A server that answers every connection with the same raw bytes and then,
// unless told to close, holds the connection open as a stalled peer would.
class RawServer {
 public:
  RawServer(std::string reply, bool hold) : reply_(std::move(reply)), hold_(hold) {
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns.
    fd_ = tarvale::testing::ListenLoopback(&port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        // This is the loop's only exit. It is taken when accept fails after the destructor has
        // shut the listening socket down.
        if (c < 0) return;
        char buf[4096];
        std::string head;
        // Reads until the blank line that ends the request head, which may arrive in several
        // pieces. If the peer closes or the read fails, the loop stops and the reply is still
        // attempted.
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        (void)!::write(c, reply_.data(), reply_.size());
        if (hold_) {
          // Keeping the socket open gives the client neither more bytes nor an end of stream, so
          // only its own time-out can end the wait.
          held_.push_back(c);
        } else {
          ::close(c);
        }
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread appends to held_ without a lock, so it must have finished before the next line
    // walks the list.
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string reply_;
  bool hold_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
  std::thread thread_;
};

TEST(TransportTest, CutShortBodiesAreReportedAsSuch) {
  // Stalled after part of the body: the time-out, not a JSON error.
  RawServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"vers", true);
  // The short limit of 300 ms lets the stalled reply time out quickly.
  Transport fast(false, std::chrono::milliseconds(300));
  auto t = fast.Exchange({.method = "GET", .url = stalled.URL() + "/api/version"});
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Message().find("timed out"), std::string::npos) << t.error().Message();

  // Fewer bytes than announced, then the end of the connection.
  RawServer shorter("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\":\"1\"}", false);
  auto r = Client(shorter.URL(), "", false).ServerVersion();
  ASSERT_FALSE(r);
  // The body {"version":"1"} has 15 bytes, so 100 - 15 = 85 are missing. It is complete JSON by
  // itself, which means only the length check can detect the cut.
  EXPECT_EQ(r.error().Message(), "request GET /api/version: connection closed with 85 bytes of the reply unread");

  // A body that starts with NUL is named for what it is.
  RawServer nul(std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n") + std::string("\0{}", 3), false);
  // The three-byte body was built with an explicit length, because a plain C string would end at
  // its leading NUL. The position in the message counts from 1.
  auto n = Client(nul.URL(), "", false).ServerVersion();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "decode response: invalid NUL byte at byte 1 of the JSON input");
}

TEST(TransportTest, RepliesBeyondTheBoundAreRefused) {
  std::string huge = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxReplyBytes + 1) + "\r\n\r\n";
  // The body exceeds the limit by exactly one byte. Its content does not matter, since the size
  // must be refused before any JSON error is reported.
  huge.append(kMaxReplyBytes + 1, ' ');
  RawServer srv(std::move(huge), false);
  auto r = Client(srv.URL(), "", false).ServerVersion();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "request GET /api/version: reply larger than 64 MiB");
}

TEST(ClientTest, ATokenWithControlCharactersIsNeverSent) {
  ScriptedServer srv([](auto&, auto& w) { net::WriteJSON(w, 200, "{}"); });
  // Placed in a header, the line break in this token would end the Authorization line and begin
  // another header. The client must fail before it sends anything, which the empty request list
  // confirms.
  Client c(srv.URL(), "t\r\nX-Injected: 1", false);
  auto r = c.ListSpaces();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "request GET /api/spaces: the access token contains control characters");
  EXPECT_TRUE(srv.Seen().empty());
}

TEST(ClientTest, NoServerConfiguredSendsNothing) {
  Client c("", "tok", false);
  auto r = c.ServerVersion();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoServer));
  EXPECT_EQ(r.error().Message(), "no server configured");
  EXPECT_TRUE(Is(c.Refresh("r").error(), ErrNoServer));
  // The client program words the same error for its users.
  config::Config cfg;
  // The wording differs here, but Is still matches ErrNoServer. Callers can test for the error
  // without depending on its text.
  auto worded = commands::NewServiceClient(cfg)->ServerVersion();
  EXPECT_TRUE(Is(worded.error(), ErrNoServer));
  EXPECT_EQ(worded.error().Message(), "no server configured — run `tarvale login --server <url>` first");
}

TEST(ClientTest, NoReplayWithoutHook) {
  ScriptedServer srv([](auto&, auto& w) { net::WriteError(w, 401, "token expired"); });
  Client c(srv.URL(), "stale", false);
  auto r = c.get("/api/me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "token expired");
  // With no hook set, the server's 401 message is passed on and the request is not sent again.
  EXPECT_EQ(srv.Seen().size(), 1u);
}

// Accepts only "Bearer fresh"; counts hook calls.
class ReauthTest : public ::testing::Test {
 protected:
  ScriptedServer srv_{[](net::HttpRequest& req, net::ResponseWriter& w) {
    // The delay comes before the token check, so two requests started together are both under way
    // with the old token before either gets its 401.
    if (req.path == "/api/slow") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (req.Header("Authorization") != "Bearer fresh") return net::WriteError(w, 401, "unauthorized");
    net::WriteJSON(w, 200, "{\"body\":\"" + req.body + "\"}");
  }};
  // Atomic because the client may call the hook from the threads that std::async starts.
  std::atomic<int> hook_calls_{0};
};

TEST_F(ReauthTest, ReplaysOnceWithTheNewTokenAndKeepsIt) {
  Client c(srv_.URL(), "stale", false);
  c.SetReauth([this]() -> Result<std::string> {
    ++hook_calls_;
    return std::string("fresh");
  });
  auto r = c.post("/api/x", sdk::Json{{"k", 1}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(c.AccessToken(), "fresh");
  ASSERT_TRUE(c.get("/api/y"));
  EXPECT_EQ(hook_calls_, 1);
  auto seen = srv_.Seen();
  // The three requests are the post with the stale token, its replay with the fresh one, and the
  // get, which uses the kept token at once and needs no second hook call.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, R"({"k":1})");
  EXPECT_EQ(seen[1].body, seen[0].body);  // the replay carries the same body
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer fresh");
}

TEST_F(ReauthTest, ConcurrentFailuresShareOneRefresh) {
  Client c(srv_.URL(), "stale", false);
  c.SetReauth([this]() -> Result<std::string> {
    ++hook_calls_;
    // The pause keeps the refresh running while the other request's 401 comes in. That request
    // must wait for this result or pick up the new token, and not start a refresh of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::string("fresh");
  });
  auto a = std::async(std::launch::async, [&] { return c.get("/api/slow"); });
  auto b = std::async(std::launch::async, [&] { return c.get("/api/slow"); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(hook_calls_, 1);
}

TEST_F(ReauthTest, HookFailureOrSecond401IsSessionExpired) {
  Client failing(srv_.URL(), "stale", false);
  failing.SetSentinelTexts("", "session expired — run `tarvale login`, then reconnect");
  // The hook's own error text does not reach the caller. The session-expired error replaces it,
  // with the wording set above, and Is still recognises it.
  failing.SetReauth([]() -> Result<std::string> { return Fail("no refresh token"); });
  auto r = failing.get("/api/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSessionExpired));
  EXPECT_EQ(r.error().Message(), "session expired — run `tarvale login`, then reconnect");

  Client wrong(srv_.URL(), "stale", false);
  // The hook succeeds, but its token is refused as well. The second 401 must end the attempt as an
  // expired session instead of calling the hook again in a loop.
  wrong.SetReauth([]() -> Result<std::string> { return std::string("still-wrong"); });
  auto w = wrong.get("/api/x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrSessionExpired));
}

TEST_F(ReauthTest, RefreshRequestIsNeverReplayed) {
  Client c(srv_.URL(), "", false);
  c.SetReauth([this]() -> Result<std::string> {
    ++hook_calls_;
    return std::string("fresh");
  });
  // Refresh sends the given refresh token as the bearer value, with an empty body. Its 401 must
  // bypass the hook, since a hook that itself calls Refresh would otherwise be entered again.
  auto r = c.Refresh("refresh-token");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unauthorized");
  EXPECT_EQ(hook_calls_, 0);
  auto seen = srv_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer refresh-token");
  EXPECT_EQ(seen[0].body, "");
}

TEST(ClientTest, CertificateVerificationUnlessInsecure) {
  auto cert = net::SelfSignedCertificate();
  ASSERT_TRUE(cert);
  net::ServerOptions opts;
  opts.tls_cert_pem = cert->first;
  opts.tls_key_pem = cert->second;
  ScriptedServer srv([](auto&, auto& w) { net::WriteJSON(w, 200, R"({"version":"tls"})"); }, opts);
  // No trusted authority has signed this certificate, so the client must refuse it by default.
  // Passing true as the third argument below accepts the same server.
  auto strict = Client(srv.URL(), "", false).ServerVersion();
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message().rfind("request GET /api/version: ", 0), 0u);
  auto lax = Client(srv.URL(), "", true).ServerVersion();
  ASSERT_TRUE(lax) << lax.error().Message();
  EXPECT_EQ(*lax, "tls");
}

TEST(ClientTest, ServerAPIVersionDefaultsToOne) {
  // Spelling out std::pair once lets the compiler deduce the element type, and the bare braces
  // then convert to it. A missing serverApi and an explicit 0 both mean version 1.
  for (auto [body, want] : {std::pair{R"({"version":"x"})", 1}, {R"({"serverApi":0})", 1}, {R"({"serverApi":3})", 3}}) {
    // The handler keeps its own std::string copy of the body, so it does not depend on the loop
    // variable.
    ScriptedServer srv([body = std::string(body)](auto&, auto& w) { net::WriteJSON(w, 200, body); });
    EXPECT_EQ(*Client(srv.URL(), "", false).ServerAPIVersion(), want) << body;
  }
}

TEST(ClientTest, RefreshAgainstTheDevServer) {
  devserver::DevServer dev({.version = "9.9.9", .control = true});
  ASSERT_TRUE(dev.LoadFixture(R"({"users":[{"id":"u1","email":"ada@example.com","name":"Ada","org_id":"o1","role":"owner"}]})"));
  // The handler refers to dev, which is declared first and therefore destroyed after the HTTP
  // server that calls it.
  net::HttpServer http({}, [&dev](net::HttpRequest& req, net::ResponseWriter& w) { dev.Serve(req, w); });
  ASSERT_TRUE(http.Start());
  Client anon(http.URL(), "", false);
  // The session is requested for a user that the fixture loaded above, and its reply carries both
  // the access token and the refresh token used below.
  auto session = anon.post("/_dev/session", sdk::Json{{"email", "ada@example.com"}});
  ASSERT_TRUE(session) << session.error().Message();
  auto auth = sdk::Decode<sdk::AuthResponse>(*session);
  ASSERT_TRUE(auth);
  auto refreshed = anon.Refresh(auth->RefreshToken);
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  EXPECT_FALSE(refreshed->Token.empty());
  EXPECT_EQ(refreshed->User.ID, "u1");
  EXPECT_TRUE(ParseRFC3339(refreshed->ExpiresAt));
  auto bad = anon.Refresh(auth->Token);  // an access token is no refresh token
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid refresh token");
  // The client still works after the refused refresh, and the version is the one passed in the
  // server options.
  EXPECT_EQ(*anon.ServerVersion(), "9.9.9");
}

}  // namespace
}  // namespace tarvale::api
