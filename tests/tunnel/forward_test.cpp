// Forward and expose runs over a real SSH connection to the development
// server's SSH server, with real TCP servers and clients on loopback.
#include "libs/tunnel/forward.h"

#include <poll.h>

#include <future>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>

#include "tests/tunnel/space_ssh.h"

namespace tarvale::tunnel {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Relays TCP traffic through an SSH connection in both directions and checks what arrives, what is
// warned about and how a run ends. Servers, clients and the space share this machine's loopback,
// so Connect reaches either end of a relay. The fixture starts a run on a thread of its own or on
// a hub, and both deliver their result through run_; Stop cancels the shared context and collects
// that result. ReplyAtEofServer and Exchange together make each round trip depend on a half-close
// being passed along.
int PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Asks the kernel for the port, since a socket bound to port 0 gets its number only at bind
  // time.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// -1 when nothing accepts there.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the request, ends its side and reads the reply to EOF.
std::string Exchange(int fd, const std::string& request) {
  // Writing and reading run side by side, so a large request cannot stall while the other
  // direction waits for a reader.
  std::jthread feeder([&] {
    WriteAll(fd, request);
    // Ends only the sending side: the server sees end of input while the reply can still come back
    // on the same socket.
    shutdown(fd, SHUT_WR);
  });
  std::string reply = ReadAll(fd);
  feeder.join();
  close(fd);
  return reply;
}

// Replies only once the client's side has ended, as an RPC server does with a
// request delimited by end of input: a relay that swallows the half-close hangs.
class ReplyAtEofServer {
 public:
  ReplyAtEofServer() : fd_(ListenAnyLoopback(port_)) {
    thread_ = std::jthread([this] {
      std::vector<std::jthread> conns;
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        // Leaving the loop destroys conns, which joins the handlers still at work.
        if (c < 0) return;
        conns.emplace_back([c] {
          std::string got = ReadAll(c);
          WriteAll(c, "reply:" + got);
          close(c);
        });
      }
    });
  }
  ~ReplyAtEofServer() {
    // Wakes the accept blocked in the thread; closing the descriptor alone would not. The close
    // comes after the join, so accept cannot meet a reused descriptor number.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  // Must be declared before fd_: members are initialised in this order, and ListenAnyLoopback
  // writes the port here while fd_ is being set. The other way round, the 0 would overwrite it.
  int port_ = 0;
  int fd_;
  std::jthread thread_;
};

// Many clients at once, each with its own bytes, each with its reply.
void ExpectConcurrentExchanges(int port, int clients) {
  // got has its full size from the start, so each thread fills its own element without a lock.
  std::vector<std::string> sent, got(clients);
  // Lengths differ per client: 40000 bytes for client 0 and 40000 + 997 × 59 = 98823 for client
  // 59. A reply delivered to the wrong client therefore fails the comparison.
  for (int i = 0; i < clients; ++i) sent.push_back(RandomBytes(40000 + 997 * i, 100 + i));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        int fd = Connect(port);
        // A refused connection leaves got[i] empty, which the comparison below reports as a
        // mismatch.
        if (fd >= 0) got[i] = Exchange(fd, sent[i]);
      });
    }
  }
  for (int i = 0; i < clients; ++i) {
    EXPECT_TRUE(got[i] == "reply:" + sent[i]) << "client " << i << " got " << got[i].size();
  }
}

// Collects warnings from whichever thread a run emits them on. The callback keeps a pointer to
// this object, so it has to outlive the run that was given its options.
struct Warned {
  std::mutex mu;
  std::vector<std::string> lines;
  RunOptions Options(bool end_on_disconnect = false) {
    RunOptions o;
    o.warn = [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
    o.end_on_disconnect = end_on_disconnect;
    return o;
  }
  std::vector<std::string> Lines() {
    // Returns a copy taken under the lock, so a test can poll while the run still adds lines.
    std::lock_guard lock(mu);
    return lines;
  }
};

class ForwardTest : public SpaceSshTest {
 protected:
  // Starts a forward run on listeners bound to free local ports.
  std::vector<int> StartForward(const std::vector<int>& remote_ports, RunOptions opts) {
    std::vector<LocalListener> listeners;
    std::vector<int> local;
    for (int remote : remote_ports) {
      // Local port 0 lets the kernel choose, and PortOf then finds the number that clients should
      // use.
      auto l = ListenLocal({0, remote});
      EXPECT_TRUE(l) << l.error().Message();
      local.push_back(PortOf(l->fd));
      listeners.push_back(*l);
    }
    if (hub_) {
      // The callback shares ownership of the promise, which therefore lives on after this function
      // returns and until the run reports its end.
      auto done = std::make_shared<std::promise<Result<void>>>();
      run_ = done->get_future();
      hub_->Start(ctx_, *conn_, listeners, opts, [done](Result<void> r) { done->set_value(std::move(r)); });
      return local;
    }
    // Captures the listeners and options by value, since this function returns while the run is
    // still using them.
    run_ = std::async(std::launch::async, [this, listeners, opts] {
      return RunForwardListeners(ctx_, *conn_, listeners, opts);
    });
    return local;
  }
  void StartExpose(const std::vector<ExposeMapping>& mappings, RunOptions opts) {
    run_ = std::async(std::launch::async, [this, mappings, opts] {
      return RunExpose(ctx_, *conn_, mappings, opts);
    });
  }
  // Waits until the space accepts connections at port.
  bool Listening(int port) {
    // Tries for up to about 200 × 10 ms = 2 s. A successful probe is a real connection and passes
    // through the expose run like any other.
    for (int i = 0; i < 200; ++i) {
      int fd = Connect(port);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      usleep(10000);
    }
    return false;
  }
  // Works once per run: get() takes the result out of the future and leaves it invalid.
  Result<void> Stop() {
    ctx_.Cancel();
    return run_.get();
  }
  void LoseTransport() {
    shutdown(server_fd_, SHUT_RDWR);
    // Waits up to about 5 s for the client to notice, so that tests go on with a connection known
    // to be lost.
    for (int i = 0; i < 500 && conn_->Alive(); ++i) usleep(10000);
  }

  Context ctx_ = Context::Background().WithCancel();
  std::future<Result<void>> run_;
  ForwardHub* hub_ = nullptr;  // set: runs go there instead of a thread of their own
};

// Forward runs on a thread of their own and on a hub's.
class ForwardRunTest : public ForwardTest, public ::testing::WithParamInterface<bool> {
 protected:
  ForwardRunTest() {
    // The same tests run twice: with false hub_ stays null and StartForward uses std::async, with
    // true it hands the listeners to the hub.
    if (GetParam()) {
      hub_owner_ = std::make_unique<ForwardHub>();
      hub_ = hub_owner_.get();
    }
  }
  void TearDown() override {
    ctx_.Cancel();
    hub_owner_.reset();  // before the connection goes
    ForwardTest::TearDown();
  }
  std::unique_ptr<ForwardHub> hub_owner_;
};

INSTANTIATE_TEST_SUITE_P(Runs, ForwardRunTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnAHub" : "OwnThread"; });

TEST_P(ForwardRunTest, ForwardRelaysManyConnectionsAtOnceWithHalfClose) {
  ReplyAtEofServer server;
  Warned warned;
  auto local = StartForward({server.port()}, warned.Options());
  ExpectConcurrentExchanges(local[0], 60);
  EXPECT_TRUE(Stop());
  EXPECT_TRUE(warned.Lines().empty());
  EXPECT_LT(Connect(local[0]), 0) << "the listener outlived the run";
}

TEST_F(ForwardTest, ATakenLocalPortFailsTheRunBeforeAnythingListens) {
  int taken_port = 0;
  int taken = ListenAnyLoopback(taken_port);
  int free_port = FindFreeLocalPort(20000);
  ASSERT_NE(free_port, 0);
  // The free port comes first, so its listener has to be given up again when the second port turns
  // out to be taken. Binding it once more below proves that it was.
  auto r = RunForward(ctx_, *conn_, {{free_port, 1}, {taken_port, 2}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            fmt::format("listen on :{}: bind: address already in use", taken_port));
  auto again = ListenLoopback(free_port);
  EXPECT_TRUE(again) << "the first listener was not closed";
  if (again) close(*again);
  close(taken);
}

TEST_P(ForwardRunTest, ALostConnectionWarnsOncePerListenerAndTheListenersStay) {
  ReplyAtEofServer server;
  Warned warned;
  auto local = StartForward({server.port(), server.port()}, warned.Options());
  ASSERT_EQ(Exchange(Connect(local[0]), "x"), "reply:x");
  LoseTransport();
  // Three rounds over two listeners make six failed connections, yet only one warning per listener
  // is expected.
  for (int round = 0; round < 3; ++round) {
    for (int port : local) {
      int fd = Connect(port);
      ASSERT_GE(fd, 0) << "listener gone";
      EXPECT_EQ(Exchange(fd, "y"), "");
    }
  }
  // A client can see its socket close before the warning is recorded, so the lines get about a
  // second to arrive.
  for (int i = 0; i < 100 && warned.Lines().size() < 2; ++i) usleep(10000);
  EXPECT_TRUE(Stop()) << "a forward goes on without its space until stopped";
  EXPECT_THAT(warned.Lines(), ElementsAre("warning: lost connection to session",
                                          "warning: lost connection to session"));
}

TEST_P(ForwardRunTest, ARunThatRedialsEndsWhenTheConnectionIsLost) {
  Warned warned;
  StartForward({1}, warned.Options(/*end_on_disconnect=*/true));
  LoseTransport();
  // Nothing cancels the context here: the run has to end by itself, and the bound turns a run that
  // does not into a failure.
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = run_.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrConnectionLost)) << r.error().Message();
}

TEST_F(ForwardTest, RunsOnOneHubEndAloneAndTheHubEndsWhatIsLeft) {
  ReplyAtEofServer server;
  auto hub = std::make_unique<ForwardHub>();
  struct Run {
    // Each run has its own context, so cancelling one leaves the other two going.
    Context ctx = Context::Background().WithCancel();
    int port = 0;
    std::promise<Result<void>> done;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (int i = 0; i < 3; ++i) {
    auto r = std::make_unique<Run>();
    auto l = ListenLocal({0, server.port()});
    ASSERT_TRUE(l) << l.error().Message();
    r->port = PortOf(l->fd);
    // The raw pointer stays good when the vector grows, because the vector moves the unique_ptrs
    // and not the Run objects.
    hub->Start(r->ctx, *conn_, {*l}, {}, [run = r.get()](Result<void> res) { run->done.set_value(res); });
    runs.push_back(std::move(r));
  }
  for (auto& r : runs) ASSERT_EQ(Exchange(Connect(r->port), "a"), "reply:a");

  runs[0]->ctx.Cancel();
  // Taking the future after the cancel loses nothing: the promise keeps a result that was set
  // earlier.
  auto first = runs[0]->done.get_future();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_LT(Connect(runs[0]->port), 0) << "the listener outlived its run";
  ExpectConcurrentExchanges(runs[1]->port, 10);

  auto rest = runs[1]->done.get_future();
  hub.reset();
  // A wait of zero seconds: the callbacks must have been made by the time the hub's destructor
  // returns.
  ASSERT_EQ(rest.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(rest.get());
  EXPECT_LT(Connect(runs[2]->port), 0);
}

TEST_F(ForwardTest, ExposeBringsALocalServiceIntoTheSpace) {
  ReplyAtEofServer local;
  int pod_port = FindFreeLocalPort(21000);
  Warned warned;
  StartExpose({{fmt::format("localhost:{}", local.port()), pod_port}}, warned.Options());
  ASSERT_TRUE(Listening(pod_port));
  // Clients connect to the space's port and the replies come from the local server, the reverse of
  // a forward run.
  ExpectConcurrentExchanges(pod_port, 60);
  EXPECT_TRUE(Stop());
  EXPECT_TRUE(warned.Lines().empty());
  EXPECT_LT(Connect(pod_port), 0) << "the remote listener was not cancelled";
}

TEST_F(ForwardTest, ExposeWarnsOnceForAServiceThatIsDownAndReportsTheSpaceEnding) {
  int closed_port = FindFreeLocalPort(22000);
  int pod_port = FindFreeLocalPort(23000);
  Warned warned;
  StartExpose({{fmt::format("127.0.0.1:{}", closed_port), pod_port}}, warned.Options());
  ASSERT_TRUE(Listening(pod_port));  // its channel finds nothing at closed_port
  EXPECT_EQ(Exchange(Connect(pod_port), "z"), "");
  for (int i = 0; i < 100 && warned.Lines().empty(); ++i) usleep(10000);
  LoseTransport();
  auto r = Stop();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrRemoteSessionEnded));
  // Two connections had failed by then, the probe in Listening and the exchange, and the transport
  // was lost as well, but a single line is expected.
  EXPECT_THAT(warned.Lines(), ElementsAre("warning: lost connection to session"));
}

TEST_F(ForwardTest, ExposeFailsWhenTheSpaceCannotListen) {
  int taken_port = 0;
  // The test holds the port itself; the space listens on the same machine, so its attempt
  // collides.
  int taken = ListenAnyLoopback(taken_port);
  auto r = RunExpose(ctx_, *conn_, {{"localhost:1", taken_port}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr(fmt::format("pod listen on :{}: ", taken_port)));
  close(taken);
}

}  // namespace
}  // namespace tarvale::tunnel
