// What the daemon keeps up for the client after it exits: `ports forward
// --background`, `ports list` and `ports stop`, `spaces track` and `untrack`.
// No daemon runs at the start: the first command that needs one starts it.
#include <optional>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"
#include "tests/e2e/net_helpers.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The development server, the daemon and the client are separate processes. A test acts only
// through client commands and the server's scenario route, and learns what the daemon does from
// its status output, which lets it check what remains after a command has exited.
class BackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.LoginAs(dev_, "ada@example.com");
    // The directory named after the space under the data directory holds that space's files. The
    // HTTP server started inside the space serves this one, which is how a fetch proves that the
    // whole tunnel works.
    ASSERT_TRUE(MkdirAll(data_.Path() + "/" + kSpaceID, 0755));
    ASSERT_TRUE(WriteFileAtomic(data_.Path() + "/" + kSpaceID + "/hello.txt",
                                "hello from the space\n", 0644));
  }
  // A daemon outlives the command that started it, so it has to be stopped here. The result is
  // ignored because the daemon may not be running.
  void TearDown() override { (void)Tarvale({"daemon", "stop"}); }
  // The client, with the daemon executable on PATH for the start it makes.
  ProcessResult Tarvale(const std::vector<std::string>& args) {
    // Cuts the path at its last slash: /build/bin/x gives /build/bin.
    std::string daemon_dir =
        std::string(TARVALE_DAEMON_BIN).substr(0, std::string(TARVALE_DAEMON_BIN).rfind('/'));
    return home_.Run(args, {"PATH=" + daemon_dir + ":/usr/bin:/bin"});
  }
  nlohmann::json DaemonStatus() {
    // The last argument turns exceptions off, so output that is not JSON gives a discarded value
    // instead of a throw.
    return nlohmann::json::parse(Tarvale({"daemon", "status", "--json"}).out, nullptr, false);
  }
  void Scenario(const std::string& json) {
    // The -f option makes curl exit with an error on an HTTP error status, so a refused scenario
    // fails the assertion below.
    auto r = RunProcess(
        {.argv = {"curl", "-sf", "-X", "POST", "-d", json, dev_.URL() + "/_dev/scenario"}});
    ASSERT_TRUE(r && r->exit_code == 0) << json;
  }

  // Must be declared before dev_, whose arguments use its path; members are built in order of
  // declaration and destroyed in reverse.
  testing::TempDir data_{"e2e-data"};
  DevServerProcess dev_{{"--fixture", TARVALE_DEMO_FIXTURE, "--data-dir", data_.Path()}};
  Home home_;
};

TEST_F(BackgroundTest, AForwardOutlivesItsClientAndTheGatewayUntilStopped) {
  // A server of the space that is no session's: it outlives a dropped gateway.
  const int pod = FreePort(), local = FreePort();
  // The server listens inside the space, on the pod port. Its shell is replaced by timeout, which
  // ends it after 120 seconds even if the clean-up at the end of the test is not reached.
  Background server(
      {TARVALE_BIN, "spaces", "exec", kSpace, "--",
       fmt::format("exec timeout 120 python3 -m http.server {} --bind 127.0.0.1 >/dev/null 2>&1",
                   pod)},
      home_.Env(), home_.Path() + "/server.out");
  // The server needs a moment to start listening. The spaces around the number keep port 8000 from
  // matching inside 18000.
  ASSERT_TRUE(Eventually(
      [&] {
        return Tarvale({"ports", "list", kSpace}).out.find(fmt::format(" {} ", pod)) !=
               std::string::npos;
      },
      std::chrono::seconds(20)));

  // The local port comes first: 5000:8000 makes port 5000 here lead to port 8000 in the pod.
  const std::string mapping = fmt::format("{}:{}", local, pod);
  auto made = Tarvale({"ports", "forward", "--background", "--name", "web", kSpace, mapping});
  ASSERT_EQ(made.exit_code, 0) << made.err << made.out;
  // Shows that this command started the daemon, and so that the port listings before it did not
  // need one.
  EXPECT_THAT(made.out, HasSubstr("Daemon started  (pid "));
  EXPECT_THAT(made.out,
              HasSubstr(fmt::format("Forwarding localhost:{} → pod:{} in the background (web)\n"
                                    "  Stop: tarvale ports stop web\n",
                                    local, pod)));
  // The command has exited; the daemon serves.
  EXPECT_EQ(FetchHello(local), "hello from the space\n");

  Scenario(R"({"drop_gateway":")" + std::string(kSpaceID) + R"("})");
  auto status = [&] { return DaemonStatus()["tunnels"][0].value("status", ""); };
  // The break has to be seen before the next check means anything; otherwise a fetch through the
  // tunnel that was not yet cut would pass for a recovery. The state is short-lived, hence the
  // polling.
  ASSERT_TRUE(Eventually([&] { return status() == "retrying"; }, std::chrono::seconds(10)));
  EXPECT_TRUE(Eventually([&] { return FetchHello(local) == "hello from the space\n"; },
                         std::chrono::seconds(30)));

  // The same mapping again is the tunnel that runs; the name is taken.
  auto again = Tarvale({"ports", "forward", "--background", kSpace, mapping});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // The repeated command succeeds without adding a second tunnel, and without needing the name of
  // the first.
  EXPECT_EQ(DaemonStatus()["tunnels"].size(), 1u);
  // Uses a new port, so the name is the only thing that clashes.
  auto taken = Tarvale(
      {"ports", "forward", "--background", "--name", "web", kSpace, std::to_string(FreePort())});
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_THAT(taken.err, HasSubstr("Error: a tunnel named \"web\" is already running"));

  auto listed = Tarvale({"ports", "list", kSpace}).out;
  EXPECT_THAT(listed, HasSubstr("\n  BACKGROUND TUNNELS  1\n"));
  // This must end the test if the row is absent: the substr below throws when given the position
  // of a failed search.
  ASSERT_NE(listed.find(" web "), std::string::npos) << listed;
  // Cuts the listing down to the one row, from the name to the end of its line, so that the cells
  // cannot be found in some other part of the output.
  std::string row = listed.substr(listed.find(" web "));
  row = row.substr(0, row.find('\n'));
  for (std::string cell : {std::string("forward"), fmt::format(" {} ", pod),
                           fmt::format("localhost:{}", local), std::string("● active")}) {
    EXPECT_THAT(row, HasSubstr(cell)) << listed;
  }
  EXPECT_THAT(listed, HasSubstr("  Stop one: tarvale ports stop <name-or-id>\n"));

  auto stopped = Tarvale({"ports", "stop", "web"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr("Stopped tunnel web."));
  // An empty result means that nothing answers any more. Closing the local port may lag a little
  // behind the command, so it is polled.
  EXPECT_TRUE(Eventually([&] { return FetchHello(local).empty(); }, std::chrono::seconds(5)));
  EXPECT_THAT(Tarvale({"ports", "list", kSpace}).out, Not(HasSubstr("BACKGROUND TUNNELS")));
  EXPECT_THAT(Tarvale({"ports", "stop", "web"}).err, HasSubstr("Error: no tunnel \"web\""));

  // Without a name, a tunnel is stopped by its ID, a prefix of it enough.
  ASSERT_EQ(
      Tarvale({"ports", "forward", "--background", kSpace, std::to_string(FreePort())}).exit_code,
      0);
  // The named tunnel is gone, so the first entry is the one just made.
  const std::string id = DaemonStatus()["tunnels"][0].value("id", "");
  // With 16 characters in the full ID, the eight used below are really a prefix.
  ASSERT_EQ(id.size(), 16u);
  EXPECT_THAT(Tarvale({"ports", "stop", id.substr(0, 8)}).out,
              HasSubstr("Stopped tunnel " + id.substr(0, 8) + "."));
  // The list stays present and empty; it does not turn into null.
  EXPECT_EQ(DaemonStatus()["tunnels"], nlohmann::json::array());
  (void)RunProcess({.argv = {"pkill", "-f", fmt::format("http.server {} --bind", pod)}});
}

TEST_F(BackgroundTest, TrackAndUntrackDriveTheDaemonsTracking) {
  // The cases share one daemon and build on each other: track, change the setting of the tracked
  // space, then untrack. They cannot be reordered.
  struct Case {
    std::vector<std::string> args;
    std::string said;
    std::optional<bool> auto_forward;  // the daemon's tracking afterwards; none: not tracked
  } cases[] = {
      {{"spaces", "track", kSpace},
       "Tracking api-refactor — its listening ports are forwarded in the background.",
       true},
      {{"spaces", "track", kSpace, "--auto-forward=false"}, "Tracking api-refactor.", false},
      {{"spaces", "untrack", kSpace}, "Stopped tracking api-refactor.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    auto r = Tarvale(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.said));
    auto sessions = DaemonStatus()["sessions"];
    // Tracking the same space again updates its session, so the second case still finds one and
    // not two. The assertion also guards the access to the first entry below.
    ASSERT_EQ(sessions.size(), c.auto_forward ? 1u : 0u) << sessions.dump();
    if (c.auto_forward) {
      EXPECT_EQ(sessions[0].value("id", ""), kSpaceID);
      // The fallback is the opposite of what is expected, so a missing key fails: when true is
      // expected, an absent value reads as false.
      EXPECT_EQ(sessions[0].value("auto_forward", !*c.auto_forward), *c.auto_forward);
    }
  }
  // The last case above has already removed the session, so this one finds nothing to untrack and
  // reports that as an error.
  auto twice = Tarvale({"spaces", "untrack", kSpace});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_THAT(twice.err, HasSubstr("Error: session not tracked"));
}

}  // namespace
}  // namespace tarvale::e2e
