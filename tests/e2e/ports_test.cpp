// `ports forward`, `expose` and `auto-forward` against the development server,
// with real servers inside the space and on this machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>

#include "libs/base/atomic_file.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/net_helpers.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The local port of a table row "PORT … → ⚠ :LOCAL" for the space port, or 0.
int MovedTo(const std::string& screen, int port) {
  // The output file may hold several tables. They are scanned from the top, and the first row for
  // the port that carries this arrow wins; rows for the port without it are passed over.
  const std::string arrow = "→ ⚠ :";
  size_t start = 0;
  while (start < screen.size()) {
    size_t end = screen.find('\n', start);
    // The last line may still be without its newline while the process is writing.
    if (end == std::string::npos) end = screen.size();
    std::string line = screen.substr(start, end - start);
    start = end + 1;
    // The spaces on both sides keep port 800 from matching a row for 8000.
    if (!line.starts_with(" " + std::to_string(port) + " ")) continue;
    size_t at = line.find(arrow);
    // atoi stops at the first character that is not a digit: a row for 8000 ending in "→ ⚠ :8001"
    // gives 8001.
    if (at != std::string::npos) return std::atoi(line.c_str() + at + arrow.size());
  }
  return 0;
}

// Starts a server whose data directory the test can reach, so a file written there appears in the
// space's home. The file hello.txt is the common probe: fetching its text through a tunnel proves
// that bytes really pass. The processes the tests start are locals of the test body, so they are
// stopped before the server and directories here go away.
class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.LoginAs(dev_, "ada@example.com");
    ASSERT_TRUE(MkdirAll(space_, 0755));
    ASSERT_TRUE(WriteFileAtomic(space_ + "/hello.txt", "hello from the space\n", 0644));
  }
  std::unique_ptr<Background> Tarvale(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv = {TARVALE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // The name becomes the output file, which is truncated on start, so two processes of one test
    // need different names.
    return std::make_unique<Background>(argv, home_.Env(), home_.Path() + "/" + name + ".out");
  }
  // A real HTTP server inside the space, serving its home directory.
  std::unique_ptr<Background> SpaceHttpServer(int port) {
    // The shell's exec puts python in the shell's place, so no extra shell waits around it.
    return Tarvale({"spaces", "exec", kSpace, "--",
                    fmt::format("exec python3 -m http.server {} --bind 127.0.0.1", port)},
                   fmt::format("server-{}", port));
  }
  bool Listed(int port) {
    // The server needs time to start, so the list is asked again until the port shows up, for up
    // to 20 seconds.
    return Eventually(
        [&] {
          return home_.Run({"ports", "list", kSpace}).out.find(" " + std::to_string(port) + " ") !=
                 std::string::npos;
        },
        std::chrono::seconds(20));
  }
  void SetServicePorts(const std::string& json) {
    // Doubled braces are literal ones for fmt: "[]" is sent as an object "ports" that maps the
    // space's id to an empty list. The -f flag turns an HTTP error into a non-zero exit, which the
    // assertion catches.
    auto r = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d",
                                  fmt::format(R"({{"ports":{{"{}":{}}}}})", kSpaceID, json),
                                  dev_.URL() + "/_dev/scenario"}});
    ASSERT_TRUE(r && r->exit_code == 0);
  }

  // Declared before dev_ and space_, which take its path: members are initialised in this order
  // and destroyed in reverse.
  testing::TempDir data_{"e2e-data"};
  DevServerProcess dev_{{"--fixture", TARVALE_DEMO_FIXTURE, "--data-dir", data_.Path()}};
  Home home_;
  std::string space_ = data_.Path() + "/" + kSpaceID;  // the space's /home/agent
};

TEST_F(PortsTest, ListShowsWhatReallyListensInTheSpace) {
  // With no declared ports, the row expected below can only come from the server that really
  // listens.
  SetServicePorts("[]");
  int port = FreePort();
  auto server = SpaceHttpServer(port);
  ASSERT_TRUE(Listed(port));
  auto r = home_.Run({"ports", "list", kSpace});
  EXPECT_THAT(r.out, HasSubstr(fmt::format(" {}  http   python3", port)));
}

TEST_F(PortsTest, ForwardServesAServerOfTheSpaceOnALocalPort) {
  int pod = FreePort();
  auto server = SpaceHttpServer(pod);
  ASSERT_TRUE(Listed(pod));  // a connection before would only warn
  // Picked once the server holds its port; as the space shares this machine's network, the two
  // numbers cannot come out equal.
  int local = FreePort();
  auto fwd = Tarvale({"ports", "forward", kSpace, fmt::format("{}:{}", local, pod)}, "forward");
  ASSERT_TRUE(fwd->Shows(fmt::format("Forwarding localhost:{} → pod:{}\n", local, pod))) << fwd->Output();
  auto r = RunProcess({.argv = {"curl", "-sf", fmt::format("http://127.0.0.1:{}/hello.txt", local)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hello from the space\n");
  EXPECT_EQ(fwd->Stop(SIGINT), 0);
  // The complete output is compared, so a warning or a message on interrupt would fail the test.
  EXPECT_EQ(fwd->Output(), fmt::format("  pod:{} → localhost:{}\nForwarding localhost:{} → pod:{}\n",
                                       pod, local, local, pod));
}

TEST_F(PortsTest, ExposeMakesALocalServerReachableInsideTheSpace) {
  int local = FreePort();
  // Serves the directory that holds hello.txt, but from this side: the request is made in the
  // space and has to come out here.
  Background server({"python3", "-m", "http.server", std::to_string(local), "--bind", "127.0.0.1",
                     "--directory", space_},
                    home_.Env(), home_.Path() + "/local-server.out");
  int pod = FreePort();
  // The pair is pod first and local second, the reverse of forward.
  auto expose = Tarvale({"ports", "expose", kSpace, fmt::format("{}:{}", pod, local)}, "expose");
  ASSERT_TRUE(expose->Shows(fmt::format("Exposing pod:{} → localhost:{}\n", pod, local)));
  std::string seen;
  // The line shown above does not mean that either end is listening yet. Until both are, curl -f
  // prints nothing and the fetch is repeated.
  ASSERT_TRUE(Eventually(
      [&] {
        seen = home_.Run({"spaces", "exec", kSpace, "--",
                          fmt::format("curl -sf http://127.0.0.1:{}/hello.txt", pod)})
                   .out;
        return seen == "hello from the space\n";
      },
      std::chrono::seconds(20)))
      << seen << expose->Output();
  EXPECT_EQ(expose->Stop(SIGTERM), 0);
  EXPECT_THAT(expose->Output(), Not(HasSubstr("Session ended")));
}

TEST_F(PortsTest, AGatewayThatDropsLeavesListenersThatWarnOnceEach) {
  // The connections are made after the server is gone, so pod ports 1 and 2 need no listener; what
  // counts is the two local ones.
  int a = FreePort(), b = FreePort();
  auto fwd = Tarvale({"ports", "forward", kSpace, fmt::format("{}:1", a), fmt::format("{}:2", b)}, "forward");
  ASSERT_TRUE(fwd->Shows(fmt::format("Forwarding localhost:{} → pod:2\n", b)));
  int pod = FreePort();
  auto expose = Tarvale({"ports", "expose", kSpace, fmt::format("{}:{}", pod, FreePort())}, "expose");
  ASSERT_TRUE(expose->Shows("Exposing pod:"));
  // The line comes before the space listens; the drop must come after.
  ASSERT_TRUE(Eventually(
      [&] {
        // The space shares this machine's network, so failing to bind the port means that the
        // space has it. A successful bind is undone at once to leave the port free for it.
        int fd = Bind(pod);
        if (fd >= 0) ::close(fd);
        return fd < 0;
      },
      std::chrono::seconds(10)));
  dev_.Kill();
  // Three rounds on two listeners make six failed connections, yet two warnings are expected: one
  // per listener, not one per connection.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(ConnectAndRead(a), "");
    EXPECT_EQ(ConnectAndRead(b), "");
  }
  // A warning may reach the file a little after the connection closes, so the count is polled.
  ASSERT_TRUE(Eventually([&] { return Count(fwd->Output(), "warning:") == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(fwd->Stop(SIGINT), 0);
  EXPECT_EQ(Count(fwd->Output(), "warning: lost connection to session\n"), 2u) << fwd->Output();
  EXPECT_THAT(fwd->Output(), Not(HasSubstr("Session ended")));

  // Stop also works if expose has ended by itself: the child remains until waitpid collects it,
  // and its own status is returned.
  EXPECT_EQ(expose->Stop(SIGINT), 0);
  EXPECT_THAT(expose->Output(), HasSubstr("Session ended — port forwarding stopped.\n"));
}

TEST_F(PortsTest, APortNobodyListensOnInTheSpaceIsNotALostConnection) {
  int local = FreePort(), pod = FreePort();
  auto fwd = Tarvale({"ports", "forward", kSpace, fmt::format("{}:{}", local, pod)}, "forward");
  ASSERT_TRUE(fwd->Shows(fmt::format("Forwarding localhost:{} → pod:{}\n", local, pod)));
  // The local side still accepts each connection and closes it without data. All three together
  // may produce a single warning, which is counted at the end.
  for (int round = 0; round < 3; ++round) EXPECT_EQ(ConnectAndRead(local), "");
  ASSERT_TRUE(fwd->Shows(fmt::format("warning: pod:{} refused the connection\n", pod))) << fwd->Output();
  // Still forwarding: a server started now is reached through the same listener.
  auto server = SpaceHttpServer(pod);
  ASSERT_TRUE(Listed(pod));
  auto r = RunProcess({.argv = {"curl", "-sf", fmt::format("http://127.0.0.1:{}/hello.txt", local)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hello from the space\n");
  EXPECT_EQ(fwd->Stop(SIGINT), 0);
  EXPECT_EQ(Count(fwd->Output(), "refused the connection"), 1u) << fwd->Output();
  EXPECT_THAT(fwd->Output(), Not(HasSubstr("lost connection")));
}

TEST_F(PortsTest, AutoForwardFollowsNewListenersAndMovesAroundTakenPorts) {
  // A declared port that is free here, one whose hundred candidates are all
  // taken here, and — after the first tick — a real server, whose own port
  // is taken here by itself (the space shares this machine's network).
  int plain = FreePort();
  // Looks for a block of 100 ports that can all be bound here, trying 30000 to 30099, then 31000
  // to 31099 and so on. The sockets stay open in held, which is what keeps the block taken.
  int crowded = 0;
  std::vector<int> held;
  for (int start = 30000; start < 60000 && crowded == 0; start += 1000) {
    for (int p = start; p < start + 100; ++p) {
      int fd = Bind(p);
      // One port in use spoils the block; its sockets are released below before the next block is
      // tried.
      if (fd < 0) break;
      held.push_back(fd);
    }
    if (held.size() == 100) {
      crowded = start;
    } else {
      for (int fd : held) ::close(fd);
      held.clear();
    }
  }
  ASSERT_NE(crowded, 0);
  // Set before auto-forward starts, so that its first table already covers both the free port and
  // the crowded one.
  SetServicePorts(fmt::format(R"([{{"port":{},"pid":7,"process":"web","scheme":"http"}},)"
                              R"({{"port":{},"pid":8,"process":"db"}}])",
                              plain, crowded));
  auto af = Tarvale({"ports", "auto-forward", kSpace}, "auto");
  ASSERT_TRUE(af->Shows(fmt::format("  Auto-forwarding {}  (Ctrl+C to stop)\n", std::string(kSpaceID).substr(0, 8))));
  ASSERT_TRUE(af->Shows("PORT"));
  EXPECT_THAT(af->Output(), HasSubstr(fmt::format("no free port for pod:{}", crowded)));
  // A port that is free here keeps its number on both sides and carries no warning sign.
  EXPECT_THAT(af->Output(), HasSubstr(fmt::format(" {}  http   web      → :{}", plain, plain)));

  int pod = FreePort();
  auto server = SpaceHttpServer(pod);
  // Its own port is taken here: it moves up, to the next free one.
  int moved = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        moved = MovedTo(af->Output(), pod);
        return moved != 0;
      },
      std::chrono::seconds(30)))
      << af->Output();
  // The exact number depends on what else is in use: with 40000 taken, 40001 or anything higher is
  // right. The fetch below proves that the listed port really leads to the server.
  EXPECT_GT(moved, pod);
  auto r = RunProcess({.argv = {"curl", "-sf", fmt::format("http://127.0.0.1:{}/hello.txt", moved)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hello from the space\n");
  // A later tick, seen by the table it writes for a new port: the crowded
  // port is not tried again.
  int later = FreePort();
  // The first two entries are repeated unchanged, so the crowded port is still declared when the
  // new one appears.
  SetServicePorts(fmt::format(R"([{{"port":{},"pid":7,"process":"web","scheme":"http"}},)"
                              R"({{"port":{},"pid":8,"process":"db"}},{{"port":{},"pid":9,"process":"late"}}])",
                              plain, crowded, later));
  ASSERT_TRUE(af->Shows(" late")) << af->Output();
  EXPECT_EQ(af->Stop(SIGINT), 0);
  // Counted only after " late" was shown, which proves that another tick has passed with the
  // crowded port present.
  EXPECT_EQ(Count(af->Output(), "no free port"), 1u);
  // Written to a file: no cursor movement or screen clearing, and the table
  // only when it changed.
  EXPECT_THAT(af->Output(), Not(HasSubstr("\033[")));
  // How many tables are written depends on timing, so this is an upper bound, not an exact count.
  EXPECT_LT(Count(af->Output(), "PORT"), 8u) << af->Output();
  // Held until auto-forward has stopped; released earlier, the crowded port could be forwarded
  // after all and the count above would prove nothing.
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace tarvale::e2e
