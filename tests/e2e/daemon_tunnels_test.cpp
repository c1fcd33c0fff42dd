// The daemon's tunnels with a real server inside the space, the gateway
// dropped under them, and their events read as they happen.
#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"
#include "tests/e2e/net_helpers.h"
#include "tests/support/session_bus.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Answer {
  int status = 0;
  std::string body;
};

class DaemonTunnelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.LoginAs(dev_, "ada@example.com");
    ASSERT_TRUE(MkdirAll(data_.Path() + "/" + kSpaceID, 0755));
    ASSERT_TRUE(WriteFileAtomic(data_.Path() + "/" + kSpaceID + "/hello.txt", "hello from the space\n", 0644));
    ASSERT_TRUE(MkdirAll(Dir(), 0700));
    StartDaemon();
  }
  void TearDown() override { StopDaemon(); }
  void StartDaemon(std::vector<std::string> extra_env = {}) {
    if (!extra_env.empty()) daemon_env_ = std::move(extra_env);
    int log = ::open((Dir() + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto pid = StartProcess({.argv = {TARVALE_DAEMON_BIN}, .env = home_.Env(daemon_env_), .capture_output = false,
                             .stdout_fd = log, .stderr_fd = log});
    ::close(log);
    ASSERT_TRUE(pid);
    daemon_ = *pid;
    ASSERT_TRUE(Eventually([&] { return Call("GET", "/status").status == 200; }, std::chrono::seconds(10)));
  }
  void StopDaemon() {
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }
  nlohmann::json DesiredTunnels() {
    auto j = nlohmann::json::parse(ReadFile(Dir() + "/daemon-state.json").value_or("{}"), nullptr, false);
    return j.is_object() ? j.value("tunnels", nlohmann::json()) : nlohmann::json();
  }
  std::string Dir() const { return home_.Path() + "/.tarvale"; }
  Answer Call(const std::string& method, const std::string& path, const std::string& data = "") {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "15", "-X", method, "-w", "\n%{http_code}",
                                     "--unix-socket", Dir() + "/daemon.sock", "http://daemon" + path};
    if (!data.empty()) argv.insert(argv.end(), {"-d", data});
    auto r = RunProcess({.argv = argv});
    if (!r) return {};
    auto nl = r->out.rfind('\n');
    std::string body = r->out.substr(0, nl);
    if (body.ends_with('\n')) body.pop_back();  // every JSON reply ends with one
    return {std::atoi(r->out.c_str() + nl + 1), body};
  }
  std::string StatusOf(const std::string& id) {
    auto list = nlohmann::json::parse(Call("GET", "/tunnels/").body, nullptr, false);
    for (const auto& t : list) {
      if (t.value("id", "") == id) return t.value("status", "");
    }
    return "";
  }
  void Scenario(const std::string& json) {
    auto r = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d", json, dev_.URL() + "/_dev/scenario"}});
    ASSERT_TRUE(r && r->exit_code == 0) << json;
  }
  // A real HTTP server inside the space, serving its home directory.
  // detached: its output is not the session's, so it outlives a dropped
  // gateway (and ends on its own after two minutes).
  std::unique_ptr<Background> SpaceServer(int port, bool detached = false) {
    std::string command = "exec python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1";
    if (detached) {
      command = "exec timeout 120 python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1 >/dev/null 2>&1";
    }
    auto server = std::make_unique<Background>(
        std::vector<std::string>{TARVALE_BIN, "spaces", "exec", kSpace, "--", command},
        home_.Env(), home_.Path() + "/server.out");
    EXPECT_TRUE(Eventually(
        [&] {
          return home_.Run({"ports", "list", kSpace}).out.find(" " + std::to_string(port) + " ") != std::string::npos;
        },
        std::chrono::seconds(20)));
    return server;
  }

  testing::TempDir data_{"e2e-data"};
  DevServerProcess dev_{{"--fixture", TARVALE_DEMO_FIXTURE, "--data-dir", data_.Path()}};
  Home home_;
  pid_t daemon_ = -1;
  std::vector<std::string> daemon_env_;
};

// A mount through POST /mounts/ with the real sshfs: the space's own SSH
// server trusts the keys in its ~/.ssh/authorized_keys, here the tarvale key
// of the managed SSH configuration, which the daemon offers. ssh would also
// try the account's default keys and an agent: an sshfs first on the
// daemon's PATH keeps them away, so only the offered key can work.
TEST_F(DaemonTunnelsTest, AMountServesTheSpacesFilesUntilDeletedOrSshfsDies) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || LookPath("sshfs").empty()) GTEST_SKIP() << "no FUSE or sshfs here";
  const std::string key = Dir() + "/ssh/id_tarvale", bin = home_.Path() + "/bin";
  ASSERT_TRUE(MkdirAll(Dir() + "/ssh", 0700));
  auto keygen = RunProcess({.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}});
  ASSERT_TRUE(keygen && keygen->exit_code == 0);
  const std::string space = data_.Path() + "/" + kSpaceID;
  ASSERT_TRUE(MkdirAll(space + "/.ssh", 0700));
  ASSERT_TRUE(WriteFileAtomic(space + "/.ssh/authorized_keys", ReadFile(key + ".pub").value_or(""), 0600));
  ASSERT_TRUE(MkdirAll(space + "/workspace", 0755));
  ASSERT_TRUE(WriteFileAtomic(space + "/workspace/notes.txt", "written in the space\n", 0644));
  ASSERT_TRUE(MkdirAll(bin, 0755));
  ASSERT_TRUE(WriteFileAtomic(bin + "/sshfs",
                              "#!/bin/sh\nexec " + LookPath("sshfs") + " -o IdentityAgent=none -o IdentityFile=" +
                                  home_.Path() + "/no-such-key \"$@\"\n",
                              0755));
  StopDaemon();
  StartDaemon({"PATH=" + bin + ":/usr/bin:/bin"});

  auto created = Call("POST", "/mounts/", nlohmann::json{{"space_id", kSpaceID}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  auto m = nlohmann::json::parse(created.body);
  const std::string id = m.value("id", ""), point = Dir() + "/mounts/" + kSpace;
  EXPECT_EQ(m.value("local_path", ""), point);
  EXPECT_EQ(m.value("remote_path", ""), "/workspace");
  EXPECT_EQ(m.value("space_slug", ""), kSpace);
  ASSERT_TRUE(Eventually([&] { return ReadFile(point + "/notes.txt").value_or("") == "written in the space\n"; },
                         std::chrono::seconds(20)))
      << ReadFile(Dir() + "/daemon.log").value_or("");
  EXPECT_EQ(nlohmann::json::parse(Call("GET", "/mounts/").body)[0].value("status", ""), "mounted");
  EXPECT_EQ(nlohmann::json::parse(ReadFile(Dir() + "/daemon-state.json").value_or("{}"))["mounts"],
            nlohmann::json({{{"space_id", kSpaceID}, {"remote_path", "/workspace"}, {"local_path", point}}}));

  EXPECT_EQ(Call("DELETE", "/mounts/" + id).status, 204);
  EXPECT_FALSE(Mounted(point));
  EXPECT_NE(::access(point.c_str(), F_OK), 0);  // the automatic mount point goes too
  EXPECT_EQ(Call("DELETE", "/mounts/" + id).body, R"({"error":"mount )" + id + R"( not found"})");

  // An sshfs that dies under a live mount: "error", then gone from the table.
  ASSERT_EQ(Call("POST", "/mounts/", nlohmann::json{{"space_id", kSpaceID}}.dump()).status, 201);
  ASSERT_TRUE(Eventually([&] { return Mounted(point); }, std::chrono::seconds(20)));
  ASSERT_TRUE(RunProcess({.argv = {"pkill", "-KILL", "-f", "sshfs .* agent@127.0.0.1:/workspace " + point + "$"}}));
  EXPECT_TRUE(Eventually([&] { return Call("GET", "/mounts/").body == "[]"; }, std::chrono::seconds(10)));
  EXPECT_THAT(ReadFile(Dir() + "/daemon.log").value_or(""), HasSubstr("\"msg\":\"sshfs exited unexpectedly\""));

  // Still desired: a restart mounts it again (over the dead mount point the
  // killed sshfs left), and shutdown unmounts it.
  StopDaemon();
  StartDaemon();
  EXPECT_TRUE(Eventually([&] { return ReadFile(point + "/notes.txt").has_value(); }, std::chrono::seconds(20)));
  StopDaemon();
  EXPECT_FALSE(Mounted(point));
}

TEST_F(DaemonTunnelsTest, AForwardTunnelCarriesBytesAndComesBackAfterTheGatewayDrops) {
  Background events({"curl", "-sN", "--unix-socket", Dir() + "/daemon.sock", "http://daemon/tunnels/events"}, {},
                    home_.Path() + "/events.out");
  int pod = FreePort();
  auto server = SpaceServer(pod, true);

  int local = FreePort();
  std::string mapping = std::to_string(local) + ":" + std::to_string(pod);
  auto created = Call("POST", "/tunnels/",
                      nlohmann::json{{"space_id", kSpaceID}, {"type", "forward"}, {"mapping", mapping}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  auto t = nlohmann::ordered_json::parse(created.body);
  const std::string id = t.value("id", "");
  EXPECT_EQ(t, nlohmann::ordered_json({{"id", id}, {"space_id", kSpaceID}, {"type", "forward"},
                                        {"mapping", mapping}, {"status", "connecting"}, {"local_port", local}}));
  ASSERT_TRUE(Eventually([&] { return StatusOf(id) == "active"; }, std::chrono::seconds(10)));
  EXPECT_EQ(FetchHello(local), "hello from the space\n");

  // The network under it goes: it redials (after 5 s) and carries again.
  Scenario(R"({"drop_gateway":")" + std::string(kSpaceID) + R"("})");
  ASSERT_TRUE(Eventually([&] { return StatusOf(id) == "retrying"; }, std::chrono::seconds(10)));
  ASSERT_TRUE(Eventually([&] { return StatusOf(id) == "active"; }, std::chrono::seconds(15)));
  EXPECT_EQ(FetchHello(local), "hello from the space\n");

  EXPECT_EQ(Call("DELETE", "/tunnels/" + id).status, 204);
  EXPECT_EQ(Call("GET", "/tunnels/").body, "[]");
  auto again = Call("DELETE", "/tunnels/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"tunnel )" + id + R"( not found"})");
  EXPECT_TRUE(Eventually([&] { return FetchHello(local).empty(); }, std::chrono::seconds(5)));

  ASSERT_TRUE(events.Shows("event: tunnel.removed\ndata: {\"id\":\"" + id + "\"}\n\n"));
  std::string stream = events.Output();
  EXPECT_THAT(stream, HasSubstr("event: tunnel.added\ndata: " + t.dump() + "\n\n"));
  for (const char* status : {"active", "retrying"}) {
    EXPECT_THAT(stream, HasSubstr("event: tunnel.status\ndata: {\"id\":\"" + id + "\",\"space_id\":\"" +
                                  kSpaceID + "\",\"type\":\"forward\",\"mapping\":\"" + mapping +
                                  "\",\"status\":\"" + status + "\""));
  }
  std::string log = ReadFile(Dir() + "/daemon.log").value_or("");
  EXPECT_THAT(log, HasSubstr("\"msg\":\"tunnel created\""));
  EXPECT_THAT(log, HasSubstr("\"msg\":\"tunnel disconnected, retrying\""));
  // The detached server is no session's: it goes here, or other tests of the
  // same space would see its port.
  (void)RunProcess({.argv = {"pkill", "-f", "http.server " + std::to_string(pod) + " --bind"}});
  EXPECT_THAT(log, HasSubstr("\"msg\":\"tunnel deleted\""));
}

// What the routes created comes back after a restart (login, config set and
// version sync all restart the daemon); deleting it forgets it.
TEST_F(DaemonTunnelsTest, RouteCreatedTunnelsComeBackAfterARestart) {
  const std::string mapping = std::to_string(FreePort()) + ":" + std::to_string(FreePort());
  auto created = Call("POST", "/tunnels/",
                      nlohmann::json{{"space_id", kSpaceID}, {"type", "forward"}, {"mapping", mapping}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const nlohmann::json desired = {{{"space_id", kSpaceID}, {"type", "forward"}, {"mapping", mapping}}};
  EXPECT_EQ(DesiredTunnels(), desired);
  struct stat st{};
  ASSERT_EQ(::stat((Dir() + "/daemon-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  StopDaemon();
  EXPECT_EQ(DesiredTunnels(), desired);  // shutdown stops tunnels, it does not forget them
  StartDaemon();
  auto list = nlohmann::json::parse(Call("GET", "/tunnels/").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].value("mapping", ""), mapping);
  EXPECT_NE(list[0].value("id", ""), nlohmann::json::parse(created.body).value("id", ""));

  EXPECT_EQ(Call("DELETE", "/tunnels/" + list[0].value("id", "")).status, 204);
  EXPECT_EQ(DesiredTunnels(), nlohmann::json::array());
  StopDaemon();
  StartDaemon();
  EXPECT_EQ(Call("GET", "/tunnels/").body, "[]");
}

// A tracked space with auto-forward: a server that starts listening gets a
// tunnel on its own port, loses it when it stops; the space stopping ends the
// tracking.
TEST_F(DaemonTunnelsTest, ATrackedSpaceForwardsWhatListensAndIsUntrackedWhenItStops) {
  Background events({"curl", "-sN", "--unix-socket", Dir() + "/daemon.sock", "http://daemon/tunnels/events"}, {},
                    home_.Path() + "/events.out");
  // Besides what really listens, one port that an expose of ours serves: it
  // must never be forwarded back.
  const int exposed = FreePort();
  Scenario(R"({"ports":{")" + std::string(kSpaceID) + R"(":[{"port":)" + std::to_string(exposed) +
           R"(,"pid":7,"process":"web","scheme":"http"}]}})");
  auto expose = Call("POST", "/tunnels/",
                     nlohmann::json{{"space_id", kSpaceID}, {"type", "expose"},
                                    {"mapping", std::to_string(exposed) + ":" + std::to_string(FreePort())}}
                         .dump());
  ASSERT_EQ(expose.status, 201) << expose.body;
  const std::string expose_id = nlohmann::json::parse(expose.body).value("id", "");
  const std::string track = std::string("/sessions/") + kSpaceID + "/track";
  ASSERT_EQ(Call("POST", track, R"({"auto_forward":true})").status, 204);
  ASSERT_EQ(Call("POST", track, R"({"auto_forward":true})").status, 204);  // again: still one forwarder
  auto sessions = nlohmann::json::parse(Call("GET", "/sessions/").body);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].value("id", ""), kSpaceID);
  EXPECT_EQ(sessions[0].value("auto_forward", false), true);
  EXPECT_EQ(nlohmann::json::parse(Call("GET", "/status").body).value("tracked_sessions", 0), 1);

  int pod = FreePort();
  auto server = SpaceServer(pod);
  nlohmann::json forwarded;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& t : nlohmann::json::parse(Call("GET", "/tunnels/").body)) {
          // The server holds its port on this machine too (the development
          // server's spaces share its network): the tunnel takes the next one.
          if (t.value("mapping", "").ends_with(":" + std::to_string(pod)) && t.value("status", "") == "active") {
            forwarded = t;
          }
        }
        return !forwarded.is_null();
      },
      std::chrono::seconds(15)))
      << Call("GET", "/tunnels/").body << ReadFile(Dir() + "/daemon.log").value_or("");
  EXPECT_EQ(forwarded.value("space_slug", ""), kSpace);
  EXPECT_GT(forwarded.value("local_port", 0), pod);
  EXPECT_EQ(FetchHello(forwarded.value("local_port", 0)), "hello from the space\n");
  for (const auto& t : nlohmann::json::parse(Call("GET", "/tunnels/").body)) {
    EXPECT_FALSE(t.value("type", "") == "forward" && t.value("mapping", "").ends_with(":" + std::to_string(exposed)))
        << t.dump();
  }
  // Auto-forwarded tunnels are not restored after a restart; the expose is.
  EXPECT_EQ(DesiredTunnels().size(), 1u);
  EXPECT_EQ(Call("DELETE", "/tunnels/" + expose_id).status, 204);
  Scenario(R"({"ports":{")" + std::string(kSpaceID) + R"(":[]}})");

  server.reset();  // stops listening
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/tunnels/").body == "[]"; }, std::chrono::seconds(15)));

  ASSERT_EQ(home_.Run({"stop", kSpace}).exit_code, 0);
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/sessions/").body == "[]"; }, std::chrono::seconds(25)));
  ASSERT_TRUE(events.Shows(std::string("event: session.untracked\ndata: {\"id\":\"") + kSpaceID + "\"}"));
  EXPECT_THAT(events.Output(), HasSubstr(std::string("event: session.tracked\ndata: {\"id\":\"") + kSpaceID));
  EXPECT_THAT(events.Output(), HasSubstr("event: session.state\n"));
  auto untracked = Call("DELETE", track);
  EXPECT_EQ(untracked.status, 404);
  EXPECT_EQ(untracked.body, R"({"error":"session not tracked"})");
  EXPECT_EQ(Call("POST", "/sessions/no-such-space/track").status, 400);
}

// A port list of the space's own making, far longer than any real one and
// full of numbers that are no port: the lowest ports up to the cap are
// forwarded, one warning names the cap, and each invalid port is warned
// about at most once however often the list is read.
TEST_F(DaemonTunnelsTest, AutoForwardingIsCappedAndItsWarningsAreBounded) {
  constexpr int kCap = 32;  // the daemon's cap
  constexpr int kBase = 41000;
  nlohmann::json ports = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) ports.push_back({{"port", kBase + i}, {"pid", 7}, {"process", "web"}});
  for (int i = 0; i < 3000; ++i) ports.push_back({{"port", i % 2 ? -i : 65536 + i}, {"pid", 7}, {"process", "x"}});
  Scenario(nlohmann::json{{"ports", {{kSpaceID, ports}}}}.dump());
  const std::string ports_path = std::string("/api/spaces/") + kSpaceID + "/ports";
  auto reads = [&] {
    auto r = RunProcess({.argv = {"curl", "-sf", dev_.URL() + "/_dev/requests"}});
    int n = 0;
    for (const auto& req : nlohmann::json::parse(r ? r->out : "[]", nullptr, false)) {
      n += req.value("path", "") == ports_path;
    }
    return n;
  };
  ASSERT_EQ(Call("POST", std::string("/sessions/") + kSpaceID + "/track", R"({"auto_forward":true})").status, 204);
  ASSERT_TRUE(Eventually([&] { return reads() >= 3; }, std::chrono::seconds(40)));

  auto tunnels = nlohmann::json::parse(Call("GET", "/tunnels/").body);
  std::set<std::string> remote;
  for (const auto& t : tunnels) remote.insert(t.value("mapping", "").substr(t.value("mapping", "").find(':') + 1));
  std::set<std::string> lowest;
  for (int i = 0; i < kCap; ++i) lowest.insert(std::to_string(kBase + i));
  EXPECT_EQ(remote, lowest);
  const std::string log = ReadFile(Dir() + "/daemon.log").value_or("");
  EXPECT_EQ(Count(log, "port cap reached"), 1u);
  EXPECT_THAT(log, HasSubstr("\"cap\":\"32\""));
  const size_t invalid = Count(log, "auto-forwarder: invalid port");
  EXPECT_GT(invalid, 0u);
  EXPECT_LE(invalid, 20u);
  EXPECT_LT(log.size(), 64u << 10);
}

// The state watcher on a real session bus: "<name> is ready" after
// bootstrapping, "<name> failed" on error, and an error untracks the space,
// deleting its tunnels and forgetting their desired state.
TEST_F(DaemonTunnelsTest, StateChangesNotifyAndAnErrorUntracksTheSpace) {
  testing::SessionBus bus(TARVALE_NOTIFY_LISTENER);
  ASSERT_TRUE(bus.ok());
  StopDaemon();
  StartDaemon({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  auto state = [&](const std::string& s) { Scenario(R"({"space_states":{")" + std::string(kSpaceID) + R"(":")" + s + R"("}})"); };
  auto created = Call("POST", "/tunnels/",
                      nlohmann::json{{"space_id", kSpaceID}, {"type", "forward"},
                                     {"mapping", std::to_string(FreePort()) + ":" + std::to_string(FreePort())}}
                          .dump());
  ASSERT_EQ(created.status, 201);
  ASSERT_EQ(DesiredTunnels().size(), 1u);
  state("bootstrapping");
  const std::string track = std::string("/sessions/") + kSpaceID + "/track";
  ASSERT_EQ(Call("POST", track).status, 204);

  state("ready");
  EXPECT_TRUE(Eventually([&] { return bus.Seen() == "Tarvale|api-refactor is ready|\n"; }, std::chrono::seconds(15)))
      << bus.Seen();
  state("error");
  EXPECT_TRUE(Eventually([&] { return Call("GET", "/sessions/").body == "[]"; }, std::chrono::seconds(15)));
  EXPECT_EQ(bus.Seen(), "Tarvale|api-refactor is ready|\nTarvale|api-refactor failed|\n");
  EXPECT_EQ(Call("GET", "/tunnels/").body, "[]");
  EXPECT_EQ(DesiredTunnels(), nlohmann::json::array());
}

// With the writer switched on and installed, plain OpenSSH reaches a space
// by its host name through the managed file, `spaces proxy` and the gateway.
TEST_F(DaemonTunnelsTest, SshReachesASpaceByNameThroughTheManagedConfiguration) {
  const std::string client_dir = std::string(TARVALE_BIN).substr(0, std::string(TARVALE_BIN).rfind('/'));
  StopDaemon();
  StartDaemon({"PATH=" + client_dir + ":/usr/bin:/bin"});

  auto install = home_.Run({"ssh-config", "install"});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  EXPECT_THAT(install.out, HasSubstr("SSH config installed — Tarvale spaces will appear in VS Code Remote-SSH."));
  EXPECT_THAT(install.out, HasSubstr("Include in ~/.ssh/config:"));
  auto status = nlohmann::json::parse(Call("GET", "/ssh-config/status").body);
  EXPECT_EQ(status.value("enabled", false), true);
  EXPECT_EQ(status.value("include_present", false), true);
  EXPECT_EQ(status.value("tarvale_bin", ""), TARVALE_BIN);
  EXPECT_THAT(status.value("key_fingerprint", ""), ::testing::StartsWith("SHA256:"));
  const std::string host = "api-refactor.acme-robotics.tarvale";
  std::string managed = ReadFile(Dir() + "/ssh_config").value_or("");
  ASSERT_THAT(managed, HasSubstr("\nHost " + host + "\n"));

  // ssh reads ~/.ssh/config from the account's home, not $HOME: name it.
  auto ssh = RunProcess({.argv = {"ssh", "-F", home_.Path() + "/.ssh/config", host, "echo", "ok"},
                         .env = home_.Env({"PATH=" + client_dir + ":/usr/bin:/bin"}),
                         .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(ssh);
  EXPECT_EQ(ssh->out, "ok\n") << ssh->err;

  auto refreshed = Call("POST", "/ssh-config/refresh");
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_EQ(nlohmann::json::parse(refreshed.body).value("changed", true), false);
  // Stopping a space asks the daemon to rewrite at once.
  ASSERT_EQ(home_.Run({"stop", kSpace}).exit_code, 0);
  EXPECT_THAT(ReadFile(Dir() + "/ssh_config").value_or(""), Not(HasSubstr(host)));

  auto uninstall = home_.Run({"ssh-config", "uninstall"});
  EXPECT_THAT(uninstall.out, HasSubstr("SSH config uninstalled."));
  EXPECT_THAT(home_.ReadConfig(), HasSubstr("\"enabled\": false"));
  EXPECT_EQ(ReadFile(home_.Path() + "/.ssh/config").value_or("?"), "");
  EXPECT_NE(::access((Dir() + "/ssh_config").c_str(), F_OK), 0);
  EXPECT_NE(::access((Dir() + "/ssh").c_str(), F_OK), 0);

  // Switched off (uninstall reloaded the daemon): a refresh touches nothing.
  EXPECT_EQ(Call("POST", "/ssh-config/refresh").body, R"({"entries":0,"changed":false})");
  EXPECT_NE(::access((Dir() + "/ssh_config").c_str(), F_OK), 0);
}

TEST_F(DaemonTunnelsTest, NotificationSettingsAreReadAndStored) {
  auto defaults = Call("GET", "/notifications/config");
  EXPECT_EQ(nlohmann::json::parse(defaults.body),
            nlohmann::json({{"on_ready", true}, {"on_error", true}, {"on_tunnel_drop", true}}));
  auto set = Call("POST", "/notifications/config", R"({"on_tunnel_drop":false})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(nlohmann::json::parse(set.body).value("on_tunnel_drop", true), false);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(Dir() + "/daemon-notifications.json").value_or("{}"))
                .value("on_tunnel_drop", true),
            false);
  auto bad = Call("POST", "/notifications/config", "on please");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid request body"})");

  // The file a link to something that is no file (a device, here a pipe):
  // refused, and the link and what it points at stay as they are.
  const std::string fifo = home_.Path() + "/fifo", file = Dir() + "/daemon-notifications.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), file.c_str()), 0);
  auto refused = Call("POST", "/notifications/config", R"({"on_ready":false})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.body, HasSubstr("replace " + fifo + ": not a regular file"));
  struct stat st{};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(DaemonTunnelsTest, BadCreationRequestsAreRefused) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {"not json", "invalid request body"},
      {R"({"space_id":1})", "invalid request body"},
      {R"({"space_id":"x","type":"sideways","mapping":"80"})", "unknown tunnel type \"sideways\""},
      {R"({"space_id":"x","type":"forward","mapping":"a:b"})", "parse mapping: "},
      {R"({"space_id":"no-such-space","type":"forward","mapping":"80"})", "connect space: GET "},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/tunnels/", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_THAT(nlohmann::json::parse(r.body, nullptr, false).value("error", ""), ::testing::StartsWith(c.error))
        << r.body;
  }
  EXPECT_EQ(Call("GET", "/tunnels/").body, "[]");
}

// Mount paths from a request: only an absolute local path is taken (one
// that sshfs could read as an option, or that would depend on where the
// daemon was started, is refused), and a space ID becomes part of the
// automatic mount point only when it is a plain name.
TEST_F(DaemonTunnelsTest, MountPathsStayWhereTheyBelong) {
  if (LookPath("sshfs").empty()) GTEST_SKIP() << "no sshfs here";
  const std::string ran = home_.Path() + "/ran";
  for (const std::string& local : {"-oProxyCommand=touch " + ran, std::string("relative/dir"), std::string("~/x")}) {
    auto r = Call("POST", "/mounts/", nlohmann::json{{"space_id", kSpaceID}, {"local_path", local}}.dump());
    EXPECT_EQ(r.status, 400) << local;
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("error", ""),
              "local path must be absolute, got \"" + local + "\"");
  }
  auto created = Call("POST", "/mounts/", R"({"space_id":"../../zz/x"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(nlohmann::json::parse(created.body).value("local_path", ""), Dir() + "/mounts/session");
  EXPECT_NE(::access((home_.Path() + "/zz").c_str(), F_OK), 0);
  EXPECT_NE(::access(ran.c_str(), F_OK), 0);
  EXPECT_NE(::access("relative", F_OK), 0);
}

}  // namespace
}  // namespace tarvale::e2e
