// The event-loop HTTP server with real clients on a Unix socket and on TCP.
#include "libs/net/event_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>

#include "libs/base/process.h"
#include "libs/base/workers.h"
#include "tests/support/temp_dir.h"

namespace tarvale::net {
namespace {

using ::testing::HasSubstr;

// The zeroed addr supplies the terminating NUL, so the path has to be shorter than sun_path. Gives
// a blocking descriptor that the caller closes, or -1 when the connect fails.
int ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Does a single blocking read, so a reply may come back in part. End of stream and a read error
// both give "", which callers take as the end.
std::string ReadSome(int fd) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class EventServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET", "/hello", [](HttpRequest& req, ResponseWriter& w) {
      WriteJSON(w, 200, "{\"path\":\"" + req.path + "\"}");
    });
    router_.Handle("POST", "/echo", [](HttpRequest& req, ResponseWriter& w) { w.Write(req.body); });
    router_.Handle("GET", "/boom", [](HttpRequest&, ResponseWriter&) { throw std::runtime_error("boom"); });
    server_ = std::make_unique<EventServer>(
        loop_,
        [this](HttpRequest& req, std::shared_ptr<Reply> reply) {
          // Handled ahead of the router: the reply is stored in streams_, so it outlives this
          // callback and a test can write to it later from its own threads.
          if (req.path == "/events") {
            reply->StartStream(200, {{"Content-Type", "text/event-stream"}});
            std::lock_guard lock(mu_);
            streams_.push_back(reply);
            return;
          }
          if (req.path.starts_with("/worker/")) {  // answered from another thread, as the daemon's web port does
            // The job may run after this callback has returned, when the req reference can no
            // longer be relied on, so it takes its own copy.
            HttpRequest copy = req;
            // Drops the seven characters of "/worker" and keeps the slash after them:
            // "/worker/hello" is routed as "/hello".
            copy.path = copy.path.substr(7);
            workers_.Submit([this, copy, reply]() mutable { ReplyWith(router_, copy, reply, {{"X-Extra", "yes"}}); });
            return;
          }
          ReplyWith(router_, req, reply);
        },
        EventServerOptions{.max_body_bytes = 1024, .idle_timeout = std::chrono::seconds(1)});
    ASSERT_TRUE(server_->ListenUnix(socket_));
  }

  // Without -f, curl prints the body of an error status too and still exits 0, so tests ask for
  // %{http_code}. If curl can't be run, the result is a default one.
  ProcessResult Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "5", "--unix-socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess({.argv = argv});
    return r ? *r : ProcessResult{};
  }

  ::tarvale::testing::TempDir dir_;
  // Initialized from dir_, which therefore has to be declared first.
  std::string socket_ = dir_.Path() + "/api.sock";
  EventLoop loop_;
  Router router_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Reply>> streams_;  // guarded by mu_
  WorkerPool workers_{1};
  // Declared last so that it is destroyed first, while the loop, the router and the mutex its
  // callback uses still exist.
  std::unique_ptr<EventServer> server_;
};

TEST_F(EventServerTest, AnswersRequestsOnOneKeptAliveConnection) {
  // curl reuses the connection for both URLs of one invocation.
  auto r = Curl({"-w", "%{num_connects}\n", "http://daemon/hello", "http://daemon/hello/"});
  // The digit after each body is the number of new connections: 1 for the first URL, 0 for the
  // second, which reused it. The trailing slash still reaches the /hello handler, and req.path
  // keeps it.
  EXPECT_EQ(r.out, "{\"path\":\"/hello\"}1\n{\"path\":\"/hello/\"}0\n") << r.err;
  EXPECT_EQ(Curl({"-d", "ping", "http://daemon/echo"}).out, "ping");
  EXPECT_EQ(Curl({"-w", "%{http_code}", "-o", "/dev/null", "-X", "DELETE", "http://daemon/hello"}).out, "405");
}

TEST_F(EventServerTest, BadRequestsCostOnlyThemselves) {
  EXPECT_EQ(Curl({"-w", "%{http_code}", "-o", "/dev/null", "http://daemon/boom"}).out, "500");
  // Here the handler throws on the worker thread, and the 500 must still carry the extra header
  // given to ReplyWith.
  auto off_loop = Curl({"-i", "http://daemon/worker/boom"});
  EXPECT_THAT(off_loop.out, ::testing::HasSubstr("HTTP/1.1 500"));
  EXPECT_THAT(off_loop.out, ::testing::HasSubstr("X-Extra: yes\r\n"));
  EXPECT_EQ(Curl({"http://daemon/worker/hello"}).out, "{\"path\":\"/hello\"}");
  // 4096 bytes against the max_body_bytes of 1024.
  auto big = Curl({"-w", "%{http_code}", "-o", "/dev/null", "-d", std::string(4096, 'x'), "http://daemon/echo"});
  EXPECT_EQ(big.out, "413");
  int garbled = ConnectUnix(socket_);
  ASSERT_GE(garbled, 0);
  ASSERT_EQ(::write(garbled, "BLAH\r\n\r\n", 8), 8);
  EXPECT_THAT(ReadSome(garbled), ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  ::close(garbled);
  // A client that connects and never sends is closed after the idle limit.
  int silent = ConnectUnix(socket_);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(ReadSome(silent), "");  // EOF, after about a second
  ::close(silent);
  EXPECT_EQ(Curl({"http://daemon/hello"}).out, "{\"path\":\"/hello\"}");
}

TEST_F(EventServerTest, StreamsAndNoticesAClientThatLeaves) {
  int fd = ConnectUnix(socket_);
  ASSERT_GE(fd, 0);
  std::string req = "GET /events HTTP/1.1\r\nHost: daemon\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::shared_ptr<Reply> stream;
  // The callback stores the stream on another thread, so poll for up to about a second. The lock
  // is taken after the sleep and released at the end of each pass, leaving the callback free to
  // take it.
  for (int i = 0; i < 200 && !stream; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mu_);
    if (!streams_.empty()) stream = streams_.front();
  }
  ASSERT_TRUE(stream);
  // The head goes out with the first event, from another thread than the loop.
  std::thread([stream] { stream->Write("event: a\ndata: {}\n\n"); }).join();
  std::string got;
  // Looks for the blank line ending the event, past the one ending the head. Until the head is
  // complete, npos + 4 wraps to 3; that is harmless, as CRLF line ends contain no "\n\n".
  while (got.find("\n\n", got.find("\r\n\r\n") + 4) == std::string::npos) {
    std::string more = ReadSome(fd);
    if (more.empty()) break;
    got += more;
  }
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\n\r\nevent: a\ndata: {}\n\n"));
  ::close(fd);
  // The loop notices the closed socket in its own time, so wait for the context to end before
  // expecting Write to fail.
  for (int i = 0; i < 200 && !stream->Ctx().Done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(stream->Ctx().Done());
  EXPECT_FALSE(stream->Write("event: b\ndata: {}\n\n"));
}

TEST_F(EventServerTest, ServesTcpAndManyClientsAtOnce) {
  // Port 0 lets the system pick a free port, which the call returns.
  auto port = server_->ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::atomic<int> ok{0};
  {
    // The jthreads join when this block ends, so ok is read only after all eight clients have
    // finished.
    std::vector<std::jthread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&, i] {
        auto r = RunProcess({.argv = {"curl", "-sS", "--max-time", "5",
                                      "http://127.0.0.1:" + std::to_string(*port) + "/hello?n=" + std::to_string(i)}});
        // The query must not show up in req.path: "/hello?n=3" answers with "/hello".
        if (r && r->out == "{\"path\":\"/hello\"}") ++ok;
      });
    }
  }
  EXPECT_EQ(ok, 8);
}

}  // namespace
}  // namespace tarvale::net
