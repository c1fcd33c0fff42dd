// The space gateway, driven by the real OpenSSH client through a WebSocket relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>

#include "libs/base/process.h"
#include "libs/net/websocket.h"
#include "tests/devserver/test_server.h"
#include "tools/devserver/sandbox.h"

namespace tarvale::devserver::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A connection to 127.0.0.1:port; -1 when nothing listens there.
int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval limit{30, 0};  // a stuck forward fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// What an HTTP/1.0 version request through 127.0.0.1:port gets back.
std::string FetchVersion(int port) {
  int fd = Dial(port);
  if (fd < 0) return "";
  std::string request = "GET /api/version HTTP/1.0\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Waits, within a bound against a hang, until nothing listens on the port.
bool Unbound(int port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = Dial(port);
    if (fd < 0) return true;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string Sha256(const std::string& path) {
  auto r = RunProcess({.argv = {"sha256sum", path}});
  return r && r->exit_code == 0 ? r->out.substr(0, 64) : "";
}

class GatewayTest : public DevServerTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gateway-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    options_.data_dir = dir_ + "/data";
    DevServerTest::SetUp();
    ada_ = Ada();
    space_ = Ready();
    auto keygen = RunProcess({.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                       dir_ + "/key"}});
    ASSERT_TRUE(keygen && keygen->exit_code == 0);
  }
  void TearDown() override {
    DevServerTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::string Ready() {
    std::string id = CreateSpace(ada_).value("id", "");
    SpaceEvents(id, ada_);  // returns once provisioning has ended
    return id;
  }
  std::string GatewayURL(const std::string& id, const std::string& token) {
    return "ws://127.0.0.1:" + std::to_string(http_->Port()) + "/gateway/" + id +
           "?token=" + token;
  }
  std::string Token(const std::string& id) {
    auto r = Do("GET", "/api/spaces/" + id + "/connect", "", ada_);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("token", "");
  }
  std::string SpaceDir() { return dir_ + "/data/" + space_; }
  std::vector<std::string> SshOptions() {
    return {"-F", "/dev/null", "-o", "ProxyCommand=" TARVALE_WS_RELAY " " +
                                        GatewayURL(space_, Token(space_)),
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-i", dir_ + "/key"};
  }
  // Runs a command in the space as user; a stuck gateway ends the run, not the suite.
  std::vector<std::string> SshArgv(const std::string& user, const std::string& command) {
    std::vector<std::string> argv = {"ssh"};
    for (auto& o : SshOptions()) argv.push_back(o);
    argv.insert(argv.end(), {user + "@space", command});
    return argv;
  }
  ProcessResult Ssh(const std::string& user, const std::string& command,
                    std::optional<std::string> input = std::nullopt,
                    std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"ssh"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (auto& o : SshOptions()) argv.push_back(o);
    argv.push_back(user + "@space");
    if (!command.empty()) argv.push_back(command);
    auto r = RunProcess({.argv = argv, .stdin_data = input, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r);
    return r ? *r : ProcessResult{};
  }

  // An ssh -O control command to the master on socket; "" and a failure on error.
  std::string Control(const std::string& socket, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-S", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("agent@space");
    auto r = RunProcess({.argv = argv, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
    return r ? r->out : "";
  }

  // Runs a session through a gateway that holds each message 100 ms.
  void ExpectDelayedSession() {
    auto start = std::chrono::steady_clock::now();
    auto r = Ssh("user", "tr a-z A-Z; echo end", "hello\n");
    EXPECT_EQ(r.out, "HELLO\nend\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A lower bound only: a session takes more than four round trips of 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  }

  std::string ada_, space_, dir_;
};

TEST_F(GatewayTest, RefusesTheUpgradeWithoutAValidTokenForThisSpace) {
  std::string other = Ready();
  std::string other_token = Token(other);
  for (const std::string& token : {std::string("not-a-token"), std::string(""), other_token}) {
    auto r = Do("GET", "/gateway/" + space_ + "?token=" + token);
    EXPECT_EQ(r.status, 401) << token;
    // Straight to the server, whatever proxy the environment names.
    auto ws = net::DialWebSocket(GatewayURL(space_, token), {.proxy = net::ProxyConfig{}});
    ASSERT_FALSE(ws) << token;
    EXPECT_THAT(ws.error().Message(), HasSubstr("401")) << token;
  }
  // Stopping the space ends its tokens.
  std::string token = Token(space_);
  ASSERT_EQ(Do("POST", "/api/spaces/" + space_ + "/stop", "{}", ada_).status, 200);
  EXPECT_EQ(Do("GET", "/gateway/" + space_ + "?token=" + token).status, 401);
}

TEST_F(GatewayTest, ExecPassesStreamsAndExitStatusThrough) {
  auto r = Ssh("agent", "echo hi; echo oops >&2; exit 3");
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_THAT(r.err, HasSubstr("oops"));
  EXPECT_EQ(r.exit_code, 3);

  // Standard input reaches the command and its end is passed on.
  r = Ssh("user", "tr a-z A-Z; echo end", "hello\n");
  EXPECT_EQ(r.out, "HELLO\nend\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;

  r = Ssh("agent", "pwd; ls");
  EXPECT_EQ(r.out, (SandboxAvailable() ? "/home/agent\n" : "") + std::string("shared\nworkspace\n"))
      << "the home may be the space's host directory without a sandbox";
  if (SandboxAvailable()) {
    EXPECT_EQ(Ssh("agent", "test -d /workspace && test -d /home/agent/shared").exit_code, 0);
  }
}

TEST_F(GatewayTest, CommandsCanRunOnATerminal) {
  auto r = Ssh("agent", "test -t 0 && test -t 1 && echo \"tty $TERM\"; kill -TERM $$", "",
               {"-tt", "-o", "SetEnv=TERM=xterm-256color"});
  EXPECT_EQ(r.out, "tty xterm-256color\r\n");
  // OpenSSH ends with 255 on an exit signal; bubblewrap turns the signal into
  // the shell's exit status 128 + n before the server sees it.
  EXPECT_EQ(r.exit_code, SandboxAvailable() ? 143 : 255) << r.err;
}

TEST_F(GatewayTest, ForwardsTcpConnectionsFromTheSpace) {
  // The devserver's own API stands in for a service next to the space.
  std::string target = "127.0.0.1:" + std::to_string(http_->Port());
  auto r = Ssh("agent", "", "GET /api/version HTTP/1.0\r\n\r\n", {"-W", target});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("HTTP/1.0 200"));
  EXPECT_THAT(r.out, HasSubstr("\"version\""));

  r = Ssh("agent", "", "", {"-W", "127.0.0.1:1"});  // nothing listens there
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_THAT(r.err, HasSubstr("forwarding failed"));
}

TEST_F(GatewayTest, RemoteForwardsReachTheClientUntilCancelledOrDisconnected) {
  // A master connection takes forwards on request, as ssh -R does at start.
  std::string socket = dir_ + "/control";
  std::vector<std::string> argv = {"ssh", "-M", "-S", socket, "-N"};
  for (auto& o : SshOptions()) argv.push_back(o);
  argv.push_back("agent@space");
  auto master = StartProcess({.argv = argv});
  ASSERT_TRUE(master);
  while (!std::filesystem::exists(socket)) {
    int status = 0;
    ASSERT_EQ(waitpid(*master, &status, WNOHANG), 0) << "the master connection ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The devserver's own API stands in for a service on the client's side.
  std::string spec = "0:127.0.0.1:" + std::to_string(http_->Port());
  int port = std::atoi(Control(socket, {"-O", "forward", "-R", spec}).c_str());
  ASSERT_GT(port, 0) << "the server picks a port for port 0 and says which";
  for (int i = 0; i < 2; ++i) {
    std::string reply = FetchVersion(port);
    EXPECT_THAT(reply, StartsWith("HTTP/1.0 200"));
    EXPECT_THAT(reply, HasSubstr("\"version\""));
  }

  Control(socket, {"-O", "cancel", "-R", spec});
  EXPECT_TRUE(Unbound(port)) << "a cancelled forward stops listening";

  port = std::atoi(Control(socket, {"-O", "forward", "-R", spec}).c_str());
  ASSERT_GT(port, 0);
  EXPECT_THAT(FetchVersion(port), StartsWith("HTTP/1.0 200"));
  kill(*master, SIGTERM);
  ASSERT_EQ(waitpid(*master, nullptr, 0), *master);
  EXPECT_TRUE(Unbound(port)) << "forwards end with their connection";
}

TEST_F(GatewayTest, RemoteForwardsOnABusyPortAreRefused) {
  std::string busy = std::to_string(http_->Port());
  auto r = Ssh("agent", "echo ran", std::nullopt,
               {"-o", "ExitOnForwardFailure=yes", "-R", busy + ":127.0.0.1:" + busy});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("remote port forwarding failed"));
}

TEST_F(GatewayTest, LargeUploadsToASlowReaderArriveWholeWithoutPilingUpInTheServer) {
  std::string file = dir_ + "/upload";
  auto made = RunProcess({.argv = {"sh", "-c", "head -c 64M /dev/urandom > \"$0\"", file}});
  ASSERT_TRUE(made && made->exit_code == 0);
  // The server runs in this process: its peak memory is ours.
  std::ofstream("/proc/self/clear_refs") << "5";
  long peak_before = PeakRssKiB();

  // The reader starts late, so the client is far ahead of it for a while.
  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" < \"$0\"", file};
  for (auto& a : SshArgv("agent", "sleep 2; cat > shared/upload")) argv.push_back(a);
  auto r = RunProcess({.argv = argv, .timeout = std::chrono::seconds(100)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  std::string uploaded = SpaceDir() + "/shared/upload";
  ASSERT_TRUE(std::filesystem::exists(uploaded));
  EXPECT_EQ(std::filesystem::file_size(uploaded), 64u << 20);
  EXPECT_EQ(Sha256(uploaded), Sha256(file));
#ifndef __SANITIZE_ADDRESS__  // its quarantine keeps freed memory resident
  EXPECT_LT(PeakRssKiB() - peak_before, 32 << 10) << "KiB: the server held the upload in memory";
#else
  (void)peak_before;
#endif
}

TEST_F(GatewayTest, ADelayedGatewayStillCarriesSessionsWhole) {
  Scenario({{"gateway_delay_ms", 100}});
  ExpectDelayedSession();
}

TEST_F(GatewayTest, OtherUsersAreRefused) {
  auto r = Ssh("root", "true");
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_THAT(r.err, HasSubstr("Permission denied"));
}

TEST_F(GatewayTest, SftpWritesAndListsTheSpaceHome) {
  {
    std::ofstream(dir_ + "/note.txt") << "from the test\n";
    std::ofstream(dir_ + "/batch") << "put " << dir_ << "/note.txt shared/note.txt\nls -1\n";
  }
  std::vector<std::string> argv = {"sftp", "-b", dir_ + "/batch"};
  for (auto& o : SshOptions()) argv.push_back(o);
  argv.push_back("agent@space");
  auto r = RunProcess({.argv = argv, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_THAT(r->out, HasSubstr("shared"));
  EXPECT_THAT(r->out, HasSubstr("workspace"));
  EXPECT_EQ(Ssh("agent", "cat shared/note.txt").out, "from the test\n");
}

TEST_F(GatewayTest, StoppingTheServerEndsOpenSessions) {
  auto argv = SshArgv("agent", "touch shared/up; exec sleep 600");
  argv.insert(argv.begin() + 1, "-q");  // its farewell on the lost connection is expected
  auto pid = StartProcess({.argv = argv});
  ASSERT_TRUE(pid);
  while (!std::filesystem::exists(SpaceDir() + "/shared/up")) {
    int status = 0;
    ASSERT_EQ(waitpid(*pid, &status, WNOHANG), 0) << "ssh ended before the command ran";
    usleep(20'000);
  }
  Stop();  // returns only once the gateway's connection has ended
  int status = 0;
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
}

class UnsandboxedGatewayTest : public GatewayTest {
 protected:
  void SetUp() override {
    options_.sandbox = false;
    GatewayTest::SetUp();
  }
};

class DelayedGatewayTest : public GatewayTest {
 protected:
  void SetUp() override {
    options_.gateway_delay_ms = 100;
    GatewayTest::SetUp();
  }
};

TEST_F(DelayedGatewayTest, AScenarioResetKeepsTheServersOwnDelay) {
  Scenario({{"reset", true}});
  ExpectDelayedSession();
}

TEST_F(UnsandboxedGatewayTest, RunsInTheSpaceDirectoryAndReportsExitSignals) {
  auto r = Ssh("agent", "pwd; echo \"$HOME\"; ls; kill -TERM $$");
  std::string dir = std::filesystem::canonical(SpaceDir()).string();
  EXPECT_EQ(r.out, dir + "\n" + dir + "\nshared\nworkspace\n");
  EXPECT_EQ(r.exit_code, 255) << "an exit signal, not a status";
}

}  // namespace
}  // namespace tarvale::devserver::testing
