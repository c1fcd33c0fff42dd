#include "libs/net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "tests/net/scoped_proxy_env.h"
#include "tests/support/loopback.h"

namespace tarvale::net {
namespace {

using ::testing::HasSubstr;

// A loopback server that reads request heads and answers each with what
// reply() returns; it closes a connection after `per_connection` requests.
class ScriptedServer {
 public:
  ScriptedServer(int per_connection, std::function<std::string(const std::string& head)> reply)
      : per_connection_(per_connection), reply_(std::move(reply)) {
    fd_ = tarvale::testing::ListenLoopback(&port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      {
        std::lock_guard lock(mu_);
        ++connections_;
      }
      std::string pending;
      for (int served = 0; served < per_connection_; ++served) {
        char buf[4096];
        while (pending.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          pending.append(buf, static_cast<size_t>(n));
        }
        const size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) break;
        std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        {
          std::lock_guard lock(mu_);
          heads_.push_back(head);
        }
        const std::string reply = reply_(head);
        (void)!::write(c, reply.data(), reply.size());
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int per_connection_;
  std::function<std::string(const std::string&)> reply_;
  std::mutex mu_;  // guards connections_, heads_
  int connections_ = 0;
  std::vector<std::string> heads_;
  std::thread thread_;
};

const auto kOK = [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); };

TEST(HttpClientTest, KeptAliveConnectionsAreReusedAndRedialledOnceTheServerDropsThem) {
  testing::ScopedProxyEnv no_proxy({});
  ScriptedServer srv(2, kOK);
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    // The third finds its kept-alive connection closed by the server and
    // must go on over a new one, not fail.
    auto r = client.Exchange({.method = "POST", .url = "http://" + srv.Address() + "/x", .body = "{}", .has_body = true},
                             1 << 20);
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(srv.Connections(), 2);
  ASSERT_EQ(srv.Heads().size(), 3u);
  EXPECT_THAT(srv.Heads()[0], HasSubstr("POST /x HTTP/1.1\r\nHost: " + srv.Address()));
  EXPECT_THAT(srv.Heads()[0], HasSubstr("Content-Length: 2"));
}

TEST(HttpClientTest, PlainRequestsGoToTheProxyWholeWithItsCredentials) {
  ScriptedServer proxy(1, kOK);
  testing::ScopedProxyEnv env({{"http_proxy", "http://user:p%40ss@" + proxy.Address()}, {"no_proxy", "localhost"}});
  HttpClient client;
  auto r = client.Exchange({.url = "http://service.invalid:8080/api/v?x=1"}, 1 << 20);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(proxy.Heads().size(), 1u);
  EXPECT_THAT(proxy.Heads()[0], HasSubstr("GET http://service.invalid:8080/api/v?x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(proxy.Heads()[0], HasSubstr("\r\nProxy-Authorization: Basic dXNlcjpwQHNz"));  // user:p@ss
}

TEST(HttpClientTest, HeaderValuesCannotSmuggleHeaders) {
  testing::ScopedProxyEnv no_proxy({});
  ScriptedServer srv(1, kOK);
  HttpClient client;
  auto r = client.Exchange({.url = "http://" + srv.Address() + "/", .headers = {{"Accept", "a\r\nX-Evil: 1"}}}, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid value for header \"Accept\"");
  EXPECT_TRUE(srv.Heads().empty());
}

}  // namespace
}  // namespace tarvale::net
