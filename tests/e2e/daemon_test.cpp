// The real tarvale-daemon in a temporary HOME: start-up, its socket API and
// an orderly stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/hostile_service.h"
#include "tests/e2e/net_helpers.h"
#include "tests/e2e/pty.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the real daemon and client executables in a temporary home against a development service,
// and checks replies, files, logs and exit codes from outside. Tests first write a login or a
// configuration, then start the daemon directly as a child process or through the client, and poll
// its Unix socket until it answers. The web port is announced later through daemon.port, so tests
// that use it wait for that file as well. A daemon started as a child has to be stopped and reaped
// by the test; one started through the client is stopped in TearDown.
class DaemonTest : public ::testing::Test {
 protected:
  explicit DaemonTest(std::vector<std::string> dev_args = {}) : dev_(withFixture(std::move(dev_args))) {}
  // Puts the fixture option in front of the subclass's own: {"--token-ttl", "62"} becomes
  // {"--fixture", path, "--token-ttl", "62"}. It is static because it runs while dev_ is being
  // initialised, before the object is complete.
  static std::vector<std::string> withFixture(std::vector<std::string> args) {
    args.insert(args.begin(), {"--fixture", TARVALE_DEMO_FIXTURE});
    return args;
  }
  // Parsing without exceptions: text that is not JSON gives a discarded value, which is not an
  // object, rather than a throw.
  nlohmann::json Config() { return nlohmann::json::parse(home_.ReadConfig(), nullptr, false); }
  std::string Dir() const { return home_.Path() + "/.tarvale"; }
  // Runs the daemon in the foreground and waits for it to exit, for at most ten seconds. It suits
  // calls that are expected to end by themselves, such as --version or a refused start;
  // StartDaemon is for one that keeps running.
  ProcessResult RunDaemon(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {TARVALE_DAEMON_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess({.argv = argv, .env = home_.Env(), .timeout = std::chrono::seconds(10)});
    return r ? *r : ProcessResult{};
  }
  // Leaves the daemon running as a direct child of the test, so the caller must reap it, usually
  // through Stop. The directory has to exist already, since open creates just the file. Returns -1
  // when the process could not be started.
  pid_t StartDaemon() {
    // Append mode keeps what an earlier daemon of the same test wrote. The parent closes its
    // descriptor after the start because the child has its own for both outputs.
    int log = ::open((Dir() + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto pid = StartProcess({.argv = {TARVALE_DAEMON_BIN}, .env = home_.Env(), .capture_output = false,
                             .stdout_fd = log, .stderr_fd = log});
    ::close(log);
    return pid ? *pid : -1;
  }
  // The host name in the URL is a filler, as curl connects to the socket file. Without -f an HTTP
  // error still exits 0, so exit code 0 means that something answered, not that the request
  // succeeded.
  ProcessResult Get(const std::string& path) {
    auto r = RunProcess({.argv = {"curl", "-sS", "--max-time", "5", "--unix-socket",
                                  Dir() + "/daemon.sock", "http://daemon" + path}});
    return r ? *r : ProcessResult{};
  }
  // -i puts the status line and headers in front of the body, so one string serves for matching
  // all three.
  ProcessResult Web(int port, const std::string& method, const std::string& path,
                    std::vector<std::string> headers) {
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "10", "-X", method};
    for (auto& h : headers) argv.insert(argv.end(), {"-H", h});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    auto r = RunProcess({.argv = argv});
    return r ? *r : ProcessResult{};
  }
  // -f turns an HTTP error into an empty output, which does not parse, so a refused login ends as
  // an empty token.
  std::string TokenOf(const std::string& email) {
    auto r = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d", "{\"email\":\"" + email + "\"}",
                                  dev_.URL() + "/_dev/session"}});
    if (!r) return "";
    auto j = nlohmann::json::parse(r->out, nullptr, false);
    return j.is_object() ? j.value("token", "") : "";
  }
  // Polls up to 200 times with 25 ms between tries, about five seconds plus the time curl takes.
  // The pid comes back even if the daemon never answered; a positive value proves just that the
  // process started.
  pid_t StartAndWait() {
    pid_t pid = StartDaemon();
    for (int i = 0; i < 200 && Get("/status").exit_code != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return pid;
  }
  // Needs a positive pid: kill with -1 would signal every process the user may signal, which is
  // why tests assert the pid first. The wait has no limit. The result is the exit code, or -1 when
  // a signal ended the process. Static, so that a local guard in a test can call it.
  static int Stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  bool Exists(const std::string& name) const { return ::access((Dir() + "/" + name).c_str(), F_OK) == 0; }

  DevServerProcess dev_;
  Home home_;
};

TEST_F(DaemonTest, VersionAndNoLogin) {
  auto v = RunDaemon({"--version"});
  EXPECT_EQ(v.out, std::string(TARVALE_VERSION_TEXT) + "\n");
  EXPECT_EQ(v.exit_code, 0);

  // Nobody is logged in in this home, so the daemon must end by itself and leave no PID file.
  auto r = RunDaemon();
  EXPECT_EQ(r.exit_code, 1);
  // The whole output is parsed as one document, so a second log line would fail the test as well.
  auto line = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(line.is_object()) << r.out;
  EXPECT_EQ(line.value("level", ""), "ERROR");
  EXPECT_EQ(line.value("msg", ""), "not logged in — run `tarvale login` first");
  EXPECT_TRUE(line.contains("time"));
  EXPECT_FALSE(Exists("daemon.pid"));
}

TEST_F(DaemonTest, ServesItsStatusAndCleansUpOnSigterm) {
  home_.LoginAs(dev_, "ada@example.com");
  pid_t pid = StartDaemon();
  ASSERT_GT(pid, 0);
  ProcessResult status;
  // Polls here rather than through StartAndWait because the successful reply is examined
  // afterwards.
  for (int i = 0; i < 200; ++i) {
    status = Get("/status");
    if (status.exit_code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto st = nlohmann::json::parse(status.out, nullptr, false);
  ASSERT_TRUE(st.is_object()) << status.out << status.err;
  EXPECT_EQ(st.value("version", ""), TARVALE_VERSION_TEXT);
  // The default of -1 tells a missing field from a real count of zero.
  EXPECT_EQ(st.value("tracked_sessions", -1), 0);
  EXPECT_TRUE(st.contains("uptime_seconds") && st.contains("web_port"));
  EXPECT_EQ(ReadFile(Dir() + "/daemon.pid").value_or(""), std::to_string(pid) + "\n");
  EXPECT_EQ(Get("/sessions").out, "[]\n");
  // Writes to a peer that hung up (a mount's relay) must not kill the daemon.
  const std::string proc_status = ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  // The kernel lists ignored signals as a 16-digit hexadecimal mask in which signal n is bit n-1.
  // The label with its tab is 8 characters long, so the digits start at ign + 8. On Linux SIGPIPE
  // is 13, which makes the tested bit 0x1000.
  const size_t ign = proc_status.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  EXPECT_NE(std::stoull(proc_status.substr(ign + 8, 16), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_THAT(home_.Run({"version"}).out, HasSubstr(std::string("Daemon    ") + TARVALE_VERSION_TEXT + "\n"));

  // A second daemon leaves the running one alone.
  auto second = RunDaemon();
  // The PID file and the socket must still belong to the first daemon after the second one has
  // given up.
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(ReadFile(Dir() + "/daemon.pid").value_or(""), std::to_string(pid) + "\n");
  EXPECT_EQ(Get("/status").exit_code, 0);

  ::kill(pid, SIGTERM);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_FALSE(Exists("daemon.pid"));
  EXPECT_FALSE(Exists("daemon.sock"));
  std::string log = ReadFile(Dir() + "/daemon.log").value_or("");
  EXPECT_THAT(log, HasSubstr("\"msg\":\"daemon started\""));
  EXPECT_THAT(log, HasSubstr("\"msg\":\"shutdown complete\""));
  // No credential of the configuration reaches the log.
  auto cfg = nlohmann::json::parse(home_.ReadConfig(), nullptr, false);
  ASSERT_TRUE(cfg.is_object());
  for (const char* key : {"token", "refresh_token"}) {
    std::string secret = cfg.value(key, "");
    // An empty string is found at position 0 of any text, so a missing credential would fail the
    // search for no reason.
    if (!secret.empty()) {
      EXPECT_EQ(log.find(secret), std::string::npos) << key;
    }
  }
}

TEST_F(DaemonTest, TheWebPortChecksOriginsAndTokens) {
  // Holding the usual port sends the daemon to an ephemeral one.
  int hold = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port has to be taken before the daemon starts. The result of bind is ignored because a
  // failure for an address in use means that the port is held anyway.
  addr.sin_port = htons(6820);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(hold, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(hold, 1);

  home_.LoginAs(dev_, "ada@example.com");
  pid_t pid = StartAndWait();
  ASSERT_GT(pid, 0);
  // The web port comes up right after the socket.
  for (int i = 0; i < 200 && !Exists("daemon.port"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A missing file reads as "0", which the assertion below turns into a clear failure.
  int port = std::atoi(ReadFile(Dir() + "/daemon.port").value_or("0").c_str());
  ASSERT_GT(port, 0);
  EXPECT_NE(port, 6820);
  auto st = nlohmann::json::parse(Get("/status").out, nullptr, false);
  EXPECT_EQ(st.value("web_port", 0), port);

  auto cfg = nlohmann::json::parse(home_.ReadConfig());
  std::string own = "Authorization: Bearer " + cfg.value("token", "");
  // A genuine token of another user. It separates the two refusals: a missing or unknown token
  // gives 401, a known one of the wrong user gives forbidden.
  std::string other = "Authorization: Bearer " + TokenOf("ben@example.com");

  auto none = Web(port, "GET", "/status", {});
  EXPECT_THAT(none.out, HasSubstr("HTTP/1.1 401"));
  // The blank line in the pattern ties the JSON to the very start of the body.
  EXPECT_THAT(none.out, HasSubstr("\r\n\r\n{\"error\":\"unauthorized\"}\n"));
  EXPECT_THAT(Web(port, "GET", "/status", {"Authorization: Bearer not.a.token"}).out, HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(Web(port, "GET", "/status", {other}).out, HasSubstr("{\"error\":\"forbidden\"}"));
  auto ok = Web(port, "GET", "/status", {own, "Origin: http://localhost:5173"});
  EXPECT_THAT(ok.out, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(ok.out, HasSubstr("Access-Control-Allow-Origin: http://localhost:5173\r\n"));
  EXPECT_THAT(ok.out, HasSubstr("\"web_port\":" + std::to_string(port)));
  // Socket-only routes do not exist here, even for the user.
  EXPECT_THAT(Web(port, "POST", "/ssh-config/install", {own}).out, HasSubstr("HTTP/1.1 404"));

  // Browsers send a preflight without credentials, so it has to succeed with no token.
  auto pre = Web(port, "OPTIONS", "/status",
                 {"Origin: http://localhost:5173", "Access-Control-Request-Private-Network: true"});
  EXPECT_THAT(pre.out, HasSubstr("HTTP/1.1 204"));
  EXPECT_THAT(pre.out, HasSubstr("Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"));
  EXPECT_THAT(pre.out, HasSubstr("Access-Control-Allow-Private-Network: true\r\n"));
  // A foreign origin gets the same 204. What makes the browser refuse the call is the absence of
  // the Allow-Origin header, so that is what gets checked.
  auto evil = Web(port, "OPTIONS", "/status", {"Origin: https://evil.example"});
  EXPECT_THAT(evil.out, HasSubstr("HTTP/1.1 204"));
  EXPECT_THAT(evil.out, Not(HasSubstr("Access-Control-Allow-Origin")));

  EXPECT_EQ(Stop(pid), 0);
  EXPECT_FALSE(Exists("daemon.port"));
  ::close(hold);
}

// Keys made ahead are handed out over the socket, each once, and never on
// the web port; a command connects with one while the daemon runs, and
// without the daemon's help when told so.
TEST_F(DaemonTest, ReadyKeysAreHandedOutOnceAndOnlyOverTheSocket) {
  home_.LoginAs(dev_, "ada@example.com");
  pid_t pid = StartAndWait();
  ASSERT_GT(pid, 0);
  // -w adds a newline and the status code after the body, so a reply looks like {...} followed by
  // a line with 200. The callers test that ending and cut it off again.
  auto take = [&] {
    auto r = RunProcess({.argv = {"curl", "-sS", "--max-time", "5", "-X", "POST", "-w", "\n%{http_code}",
                                  "--unix-socket", Dir() + "/daemon.sock", "http://daemon/ssh-keys/take"}});
    return r ? r->out : std::string();
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    std::string reply;
    // A key may not be ready yet, so any answer other than 200 is tried again for up to 20
    // seconds. The lambda stores the last reply outside itself, for the parsing below and for the
    // failure message.
    ASSERT_TRUE(Eventually([&] { return (reply = take()).ends_with("\n200"); }, std::chrono::seconds(20))) << reply;
    // Cuts at the last newline, the one curl added, so a newline that ends the body itself does no
    // harm.
    auto j = nlohmann::json::parse(reply.substr(0, reply.rfind('\n')), nullptr, false);
    ASSERT_TRUE(j.is_object() && j["private_key"].is_string()) << reply;
    keys.push_back(j["private_key"].get<std::string>());
  }
  EXPECT_NE(keys[0], keys[1]);
  // A real OpenSSH private key of the kind the connection uses.
  const std::string file = home_.Path() + "/taken";
  // ssh-keygen refuses a private key that others can read, hence the mode. Its -y option derives
  // the public key from the private one, which works just for a complete, readable key.
  ASSERT_TRUE(WriteFileAtomic(file, keys[0], 0600));
  auto pub = RunProcess({.argv = {"ssh-keygen", "-y", "-f", file}});
  ASSERT_TRUE(pub && pub->exit_code == 0) << (pub ? pub->err : "");
  EXPECT_THAT(pub->out, ::testing::StartsWith("ssh-rsa "));
  EXPECT_EQ(ReadFile(Dir() + "/daemon.log").value_or("").find("PRIVATE KEY"), std::string::npos);

  for (int i = 0; i < 200 && !Exists("daemon.port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int port = std::atoi(ReadFile(Dir() + "/daemon.port").value_or("0").c_str());
  auto cfg = nlohmann::json::parse(home_.ReadConfig());
  // The user's own token is sent, so the 404 comes from the missing route and not from a failed
  // token check.
  EXPECT_THAT(Web(port, "POST", "/ssh-keys/take", {"Authorization: Bearer " + cfg.value("token", "")}).out,
              HasSubstr("HTTP/1.1 404"));

  // Another user is not served even where the socket's file would let them in.
  if (::geteuid() == 0 && !LookPath("setpriv").empty()) {
    // Switching users needs root. The directory, the socket and the home are opened to everybody
    // first, so that file permissions cannot be what turns the other user away.
    ASSERT_EQ(::chmod(Dir().c_str(), 0777), 0);
    ASSERT_EQ(::chmod((Dir() + "/daemon.sock").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(home_.Path().c_str(), 0777), 0);
    auto other = RunProcess({.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-sS",
                                      "--max-time", "5", "-X", "POST", "--unix-socket", Dir() + "/daemon.sock",
                                      "http://daemon/ssh-keys/take"}});
    ASSERT_TRUE(other);
    EXPECT_THAT(other->out, Not(HasSubstr("PRIVATE KEY")));
    // curl runs without -f, so an HTTP error reply would exit 0. A non-zero code means that no
    // proper reply came back at all.
    EXPECT_NE(other->exit_code, 0);
    // The directories become private again before the client commands below use them.
    ASSERT_EQ(::chmod(Dir().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(home_.Path().c_str(), 0700), 0);
  }

  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"TARVALE_NO_SHARING=1"}}) {
    auto exec = home_.Run({"spaces", "exec", "api-refactor", "--", "echo", "ok"}, extra);
    EXPECT_EQ(exec.exit_code, 0) << exec.err;
    EXPECT_EQ(exec.out, "ok\n");
  }
  EXPECT_EQ(Stop(pid), 0);
}

// Other local users reach the web port too. The same junk token sent again
// costs no second check with the service; and checks that get no answer
// keep to the web port's own workers, so the socket's blocking routes still
// answer.
TEST_F(DaemonTest, WebPortTokenChecksCannotStallTheSocket) {
  // The handler tells the two apart by prefix. Each stalled request adds its own number to the
  // first, giving eight different tokens, so an answer remembered for one cannot serve another.
  const std::string hang = "e30.eyJzdWIiOiJ4In0.hang-", junk = "e30.eyJzdWIiOiJ4In0.junk";
  std::promise<void> release;
  // Several handler calls may wait for the release at once; a shared future lets one set_value
  // wake them together.
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::map<std::string, int> asked;  // token → checks the service got
  HostileService service([&](const std::string& head) {
    // The header name, scheme and blanks take 22 characters, so the token starts at at + 22 and
    // runs to the end of the line. A request without the header is counted under the empty token.
    const size_t at = head.find("Authorization: Bearer ");
    const std::string token = at == std::string::npos ? "" : head.substr(at + 22, head.find("\r\n", at) - at - 22);
    {
      // The count is taken before the wait, so checks() sees requests that are still stalled. The
      // lock ends with this block; held through the wait, it would block checks() and the other
      // handler calls.
      std::lock_guard lock(mu);
      ++asked[token];
    }
    if (token.starts_with(hang)) released.wait();  // a service that is slow to answer
    return Reply(401, R"({"error":"invalid token"})");
  });
  // Adds up the checks of all tokens with this prefix, so the numbered ones count together.
  auto checks = [&](const std::string& prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& [token, count] : asked) n += token.starts_with(prefix) ? count : 0;
    return n;
  };
  // The expiry lies far ahead, which keeps the daemon from renewing its token with a service that
  // refuses everything.
  home_.WriteConfig(R"({"api_url":")" + service.URL() +
                    R"(","token":"tok","token_expires_at":"2099-01-01T00:00:00Z","user":{"id":"u1"}})");
  // Stops the daemon on each way out of the test, including a failed assertion, which returns from
  // the test body early.
  struct Daemon {
    pid_t pid;
    ~Daemon() {
      if (pid > 0) DaemonTest::Stop(pid);
    }
  } daemon{StartAndWait()};
  // The service answers at the end, before the daemon stops.
  struct Release {
    // Locals are destroyed in reverse order: first this releases the stalled checks, then the
    // daemon stops, and the service goes after both. Declared above the daemon, it would leave the
    // daemon stopping while its checks still wait.
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release_at_end{release};
  ASSERT_GT(daemon.pid, 0);
  ASSERT_TRUE(Eventually([&] { return Exists("daemon.port"); }, std::chrono::seconds(5)));
  const int port = std::atoi(ReadFile(Dir() + "/daemon.port").value_or("0").c_str());

  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(Web(port, "GET", "/status", {"Authorization: Bearer " + junk}).out, HasSubstr("HTTP/1.1 401"));
  }
  // Three requests with the same refused token cost the service one check.
  EXPECT_EQ(checks(junk), 1);

  std::vector<int> waiting;
  // Plain sockets rather than curl, because these requests have to stay open with nobody waiting
  // for their replies.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req =
        "GET /status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + hang + std::to_string(i) + "\r\n\r\n";
    ASSERT_TRUE(WriteAll(fd, req.data(), req.size()));
    waiting.push_back(fd);
  }
  // Two stalled checks at the service are enough to go on. The other requests may still be waiting
  // inside the daemon, so asking for all eight would tie the test to its number of workers.
  ASSERT_TRUE(Eventually([&] { return checks(hang) >= 2; }, std::chrono::seconds(10)));
  // An unknown tunnel makes a quick 404 the right answer from this route. If the stalled checks
  // held it up, curl would give up after five seconds and print 000.
  auto r = RunProcess({.argv = {"curl", "-sS", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}", "-X",
                                "DELETE", "--unix-socket", Dir() + "/daemon.sock", "http://daemon/tunnels/nope"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "404") << r->err;
  for (int fd : waiting) ::close(fd);
}

// `tarvale daemon …` with the daemon executable found on PATH.
class DaemonCommandsTest : public DaemonTest {
 protected:
  void SetUp() override { home_.LoginAs(dev_, "ada@example.com"); }
  // Cuts the daemon's path at its last slash, so /x/bin/tarvale-daemon gives /x/bin, and puts that
  // directory first on PATH for the client to find.
  ProcessResult Tarvale(std::vector<std::string> args) {
    std::string daemon_dir = std::string(TARVALE_DAEMON_BIN).substr(0, std::string(TARVALE_DAEMON_BIN).rfind('/'));
    return home_.Run(args, {"PATH=" + daemon_dir + ":/usr/bin:/bin"});
  }
  // These daemons are started by the client and are not children of the test, so a failed
  // assertion would leave one running. The result is dropped because there may be nothing to stop.
  void TearDown() override { (void)Tarvale({"daemon", "stop"}); }
};

TEST_F(DaemonCommandsTest, StartStatusStopAndLogs) {
  auto down = Tarvale({"daemon", "status"});
  EXPECT_EQ(down.out,
            "\n  ○  Daemon  not running\n\n"
            "  tarvale daemon start     start once\n"
            "  tarvale daemon install   start automatically on every login\n\n");

  auto start = Tarvale({"daemon", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  // The fallback text keeps pop_back valid when the file is missing. The newline is removed so
  // that the pid can be matched inside a sentence.
  std::string pid = ReadFile(Dir() + "/daemon.pid").value_or("?\n");
  pid.pop_back();
  EXPECT_THAT(start.err + start.out, HasSubstr("Daemon started  (pid " + pid + ")"));
  // These are two separate runs, one for each output. Both meet a running daemon, so the message
  // is found wherever the client prints it.
  EXPECT_THAT(Tarvale({"daemon", "start"}).err + Tarvale({"daemon", "start"}).out,
              HasSubstr("Daemon is already running."));

  auto status = Tarvale({"daemon", "status"});
  EXPECT_THAT(status.out, HasSubstr("●  Daemon  v" + std::string(TARVALE_VERSION_TEXT) + "  pid " + pid +
                                    "  ·  up just started\n"));
  EXPECT_THAT(status.out, HasSubstr("  No active spaces, tunnels, or mounts.\n  Use tarvale daemon status --verbose\n"));
  auto verbose = Tarvale({"daemon", "status", "--verbose"});
  for (const char* section : {"SPACES  none", "PORT FORWARDING  none", "EXPOSED PORTS  none", "MOUNTS  none"}) {
    EXPECT_THAT(verbose.out, HasSubstr(section));
  }
  EXPECT_THAT(Tarvale({"version"}).out, HasSubstr("Daemon    " + std::string(TARVALE_VERSION_TEXT)));
  EXPECT_THAT(Tarvale({"daemon", "logs"}).out, HasSubstr("\"msg\":\"daemon started\""));

  auto stop = Tarvale({"daemon", "stop"});
  EXPECT_THAT(stop.err + stop.out, HasSubstr("Daemon stopped."));
  EXPECT_FALSE(Exists("daemon.pid"));
  EXPECT_FALSE(Exists("daemon.sock"));
  // Stopping twice is harmless: the second call just says that there was nothing to do.
  auto again = Tarvale({"daemon", "stop"});
  EXPECT_THAT(again.err + again.out, HasSubstr("Daemon is not running — nothing to stop."));
}

TEST_F(DaemonCommandsTest, ConfigSetRestartsARunningDaemon) {
  // The first change is made with no daemon running and must not start one. The second uses
  // another port number, so the setting really differs.
  auto quiet = Tarvale({"config", "set", "--gateway-url", "ws://127.0.0.1:9"});
  EXPECT_THAT(quiet.err + quiet.out, HasSubstr("Daemon not running — change will apply on next `tarvale daemon start`."));
  auto start = Tarvale({"daemon", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.err << start.out;
  std::string before = ReadFile(Dir() + "/daemon.pid").value_or("");
  auto set = Tarvale({"config", "set", "--gateway-url", "ws://127.0.0.1:10"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_THAT(set.err + set.out, HasSubstr("Restarting daemon to pick up new config…"));
  std::string after = ReadFile(Dir() + "/daemon.pid").value_or("");
  // Checked before pop_back, which must not run on an empty string. Both values still carry their
  // newline when they are compared below.
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after, before);
  after.pop_back();
  EXPECT_THAT(set.err + set.out, HasSubstr("Daemon started  (pid " + after + ")"));
  EXPECT_THAT(home_.ReadConfig(), HasSubstr("ws://127.0.0.1:10"));
}

TEST_F(DaemonCommandsTest, StalePIDFilesAndOrphans) {
  // A PID file naming a process that is not the daemon (this test) is stale:
  // nothing is signalled and the file goes.
  ASSERT_TRUE(WriteFileAtomic(Dir() + "/daemon.pid", std::to_string(::getpid()) + "\n", 0600));
  // Had the client trusted the file, the signal would have hit the test process itself, so getting
  // past this line is part of the check.
  auto stop = Tarvale({"daemon", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_FALSE(Exists("daemon.pid"));

  // A daemon of this HOME that neither the PID file names nor the socket
  // reaches (a later daemon took both over) is an orphan.
  pid_t orphan = StartAndWait();
  ASSERT_GT(orphan, 0);
  ::unlink((Dir() + "/daemon.pid").c_str());
  ::unlink((Dir() + "/daemon.sock").c_str());
  // With the PID file and the socket gone, the client has to find the process in some other way.
  // It refuses to start a second daemon and names the pid to end.
  auto refused = Tarvale({"daemon", "start"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("Another tarvale-daemon is already running (pid " + std::to_string(orphan) +
                                     ") but is not tracked by this CLI."));
  EXPECT_THAT(refused.out, HasSubstr("  kill " + std::to_string(orphan) +
                                     "    stop the orphan, then re-run `tarvale daemon start`\n"));
  EXPECT_THAT(refused.err, HasSubstr("refusing to start: orphan daemon process(es) detected"));
  auto sweep = Tarvale({"daemon", "stop"});
  EXPECT_THAT(sweep.err + sweep.out, HasSubstr("Found orphan tarvale-daemon process(es): " + std::to_string(orphan)));
  int wstatus = 0;
  // The orphan was started as a child of this test, so it can be waited for here. The call returns
  // its pid once the process has really ended.
  EXPECT_EQ(::waitpid(orphan, &wstatus, 0), orphan);
}

// Uninstall without a daemon takes out what install put in place, as the
// daemon would, and leaves the user's own lines.
TEST_F(DaemonCommandsTest, SSHConfigUninstallWithTheDaemonStoppedRemovesTheFiles) {
  const std::string user_config = home_.Path() + "/.ssh/config";
  ASSERT_TRUE(MkdirAll(home_.Path() + "/.ssh", 0700));
  // The user's own lines are there before the install, and have to come back byte for byte after
  // the uninstall.
  ASSERT_TRUE(WriteFileAtomic(user_config, "Host mine\n  User me\n", 0600));
  ASSERT_EQ(Tarvale({"daemon", "start"}).exit_code, 0);
  auto install = Tarvale({"ssh-config", "install"});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  // Confirms that there is something to remove; without it the checks after the uninstall could
  // pass on files that never existed.
  ASSERT_TRUE(Exists("ssh_config") && Exists("ssh/id_tarvale"));
  ASSERT_EQ(Tarvale({"daemon", "stop"}).exit_code, 0);

  auto uninstall = Tarvale({"ssh-config", "uninstall"});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.err;
  EXPECT_THAT(uninstall.out,
              HasSubstr("Daemon is not running — removed the Include line, managed file, and Tarvale keypair without it."));
  EXPECT_THAT(uninstall.out, HasSubstr("SSH config uninstalled."));
  EXPECT_EQ(ReadFile(user_config).value_or(""), "Host mine\n  User me\n");
  // The directory that held the key pair must go too, not just the files in it.
  for (const char* gone : {"ssh_config", "ssh/id_tarvale", "ssh/id_tarvale.pub", "ssh"}) EXPECT_FALSE(Exists(gone)) << gone;
  // The setting stays in the configuration as an explicit "off" and is not dropped. The exact
  // comparison also rules out leftover fields.
  EXPECT_EQ(Config()["ssh_config"], nlohmann::json({{"enabled", false}}));
}

TEST_F(DaemonTest, ReloadTakesTheNewLoginAndRefusesALoggedOutFile) {
  home_.LoginAs(dev_, "ada@example.com");
  pid_t pid = StartAndWait();
  ASSERT_GT(pid, 0);
  // The web port is announced a moment after the socket answers.
  ASSERT_TRUE(Eventually([&] { return Exists("daemon.port"); }, std::chrono::seconds(5)));
  int port = std::atoi(ReadFile(Dir() + "/daemon.port").value_or("0").c_str());
  // Taken now because the next login overwrites the file, and the old token is needed later to
  // show that it no longer opens the web port.
  std::string ada = "Authorization: Bearer " + nlohmann::json::parse(home_.ReadConfig()).value("token", "");
  auto post = [&](const std::string& path) {
    auto r = RunProcess({.argv = {"curl", "-sS", "-i", "--max-time", "5", "-X", "POST", "--unix-socket",
                                  Dir() + "/daemon.sock", "http://daemon" + path}});
    return r ? r->out : "";
  };

  home_.LoginAs(dev_, "ben@example.com");
  std::string ben = "Authorization: Bearer " + nlohmann::json::parse(home_.ReadConfig()).value("token", "");
  // The new login is on disk already, but this request is what makes the daemon take it over.
  EXPECT_THAT(post("/reload"), HasSubstr("HTTP/1.1 204"));
  EXPECT_THAT(Web(port, "GET", "/status", {ben}).out, HasSubstr("HTTP/1.1 200"));
  // The same token belonged to the daemon's user before the reload. It is still a known one, so
  // the answer is forbidden and not unauthorized.
  EXPECT_THAT(Web(port, "GET", "/status", {ada}).out, HasSubstr("{\"error\":\"forbidden\"}"));

  // A configuration with a service address but no token, as a logged-out client has. The daemon
  // must refuse it and keep serving with what it holds in memory.
  home_.WriteConfig(R"({"api_url":")" + dev_.URL() + R"("})");
  auto refused = post("/reload");
  EXPECT_THAT(refused, HasSubstr("HTTP/1.1 400"));
  EXPECT_THAT(refused, HasSubstr("\r\n\r\n{\"error\":\"not logged in\"}"));
  // The old login stays.
  EXPECT_THAT(Web(port, "GET", "/status", {ben}).out, HasSubstr("HTTP/1.1 200"));
  EXPECT_EQ(Stop(pid), 0);
  EXPECT_THAT(ReadFile(Dir() + "/daemon.log").value_or(""), HasSubstr("\"msg\":\"reload failed\""));
}

// The web port as a browser sees it: real headless Chromium runs a page that
// calls the daemon, from an allowed origin and from one that is not.
class DaemonBrowserTest : public DaemonTest {
 protected:
  // Serves the page on host and opens it as page_url_host; returns what the
  // page reports, one line per call.
  std::string RunPage(const std::string& host, const std::string& url_host, const std::string& query) {
    const std::string fixtures = TARVALE_E2E_FIXTURES;
    // The host is part of the file names, so the second page of a test cannot pick up the port or
    // the result of the first.
    const std::string port_file = home_.Path() + "/page-" + host + ".port";
    const std::string result = home_.Path() + "/page-" + host + ".result";
    // The server runs in a session of its own, which makes its pid a process group id as well; the
    // clean-up below relies on that. The port is learned from the file, not chosen here.
    auto server = StartProcess({.argv = {"python3", fixtures + "/page_server.py", host, port_file,
                                         fixtures + "/daemon_web_page.html", result},
                                .new_session = true, .capture_output = false});
    // The error text is returned as if it were the page's report, so it appears in the failed
    // comparison.
    if (!server) return "page server: " + server.error().Message();
    std::string port;
    for (int i = 0; i < 100 && (port = ReadFile(port_file).value_or("")).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A separate profile directory for each host keeps the two browsers apart and out of any real
    // profile.
    auto browser = StartProcess(
        {.argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--user-data-dir=" + home_.Path() + "/chromium-" + host,
                  "http://" + url_host + ":" + port + "/?" + query},
         .env = home_.Env(), .new_session = true, .capture_output = false,
         .stdout_fd = devnull_, .stderr_fd = devnull_});
    std::string text;
    // Waits up to 600 times 50 ms, about 30 seconds, for the first non-empty report. A browser
    // that did not start ends the loop at once.
    for (int i = 0; i < 600 && browser && (text = ReadFile(result).value_or("")).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The negative pid signals the whole process group, so the browser's helper processes go too.
    // A browser that never started counts as -1 and is skipped, since kill would otherwise get a
    // wrong target.
    for (auto pid : {browser.value_or(-1), *server}) {
      if (pid <= 0) continue;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return text;
  }
  ~DaemonBrowserTest() override { ::close(devnull_); }
  int devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
};

TEST_F(DaemonBrowserTest, OnlyAllowedPagesWithTheUsersTokenGetThrough) {
  if (LookPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  home_.LoginAs(dev_, "ada@example.com");
  pid_t pid = StartAndWait();
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 200 && !Exists("daemon.port"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // it follows the socket
  }
  std::string port = ReadFile(Dir() + "/daemon.port").value_or("0");
  std::string query = "port=" + port + "&own=" + Config().value("token", "") + "&other=" + TokenOf("ben@example.com");

  // The server listens on the loopback address, but the page is opened under the name localhost,
  // and the browser takes the origin from that name. The reports show that this origin may read
  // even refusals such as 401 and 404.
  auto allowed = RunPage("127.0.0.1", "localhost", query);
  EXPECT_THAT(allowed, HasSubstr("own 200 {\"version\":\"" + std::string(TARVALE_VERSION_TEXT)));
  EXPECT_THAT(allowed, HasSubstr("none 401 {\"error\":\"unauthorized\"}"));
  EXPECT_THAT(allowed, HasSubstr("other 403 {\"error\":\"forbidden\"}"));
  EXPECT_THAT(allowed, HasSubstr("reload 404"));
  EXPECT_THAT(allowed, HasSubstr("install 404"));

  // Another origin: the browser's CORS check stops every call, token or not.
  auto foreign = RunPage("127.0.0.2", "127.0.0.2", query);
  // The comparison is exact, so a single call getting through would fail it, including the one
  // with the user's own token.
  EXPECT_EQ(foreign, "own blocked\nnone blocked\nother blocked\nreload blocked\ninstall blocked");
  EXPECT_EQ(Stop(pid), 0);
}

// The daemon renews the access token a minute before it expires and writes
// only the token fields back.
class DaemonRefreshTest : public DaemonTest {
 protected:
  // Tokens live 62 seconds here. With renewal a minute before expiry, the daemon is due to renew
  // about two seconds after the login, so the test need not wait long.
  DaemonRefreshTest() : DaemonTest({"--token-ttl", "62"}) {}
};

TEST_F(DaemonRefreshTest, RefreshesAndSavesOnlyTheTokenFields) {
  home_.LoginAs(dev_, "ada@example.com");
  auto before = Config();
  pid_t pid = StartAndWait();
  ASSERT_GT(pid, 0);
  // Written by a client while the daemon runs: the daemon's save keeps it.
  auto edited = before;
  // Changed on disk after the daemon has read the file. Saving the copy it loaded at start would
  // lose this entry.
  edited["allowed_origins"] = {"https://tools.example"};
  home_.WriteConfig(edited.dump(2));

  nlohmann::json after;
  // Allows about ten seconds for a renewal that is due after roughly two. The loop leaves as soon
  // as the token on disk differs.
  for (int i = 0; i < 100; ++i) {
    after = Config();
    if (after.value("token", "") != before.value("token", "")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(after.value("token", ""), before.value("token", ""));
  EXPECT_NE(after.value("token_expires_at", ""), before.value("token_expires_at", ""));
  // Just the access token and its expiry change; the refresh token and the client's edit must be
  // as before.
  EXPECT_EQ(after.value("refresh_token", ""), before.value("refresh_token", ""));
  EXPECT_EQ(after["allowed_origins"], edited["allowed_origins"]);
  EXPECT_EQ(Stop(pid), 0);
  std::string log = ReadFile(Dir() + "/daemon.log").value_or("");
  EXPECT_THAT(log, HasSubstr("\"msg\":\"token refreshed\""));
  // The replaced token is looked for as well as the new one, and so is the refresh token that was
  // used to get it.
  for (const auto& secret : {before.value("token", ""), after.value("token", ""), before.value("refresh_token", "")}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

TEST_F(DaemonRefreshTest, AnExpiredTokenIsRefreshedBeforeDeciding) {
  home_.LoginAs(dev_, "ada@example.com");
  auto cfg = Config();
  // Just the expiry is moved into the past. The refresh token still works, so the daemon can
  // recover without a new login.
  cfg["token_expires_at"] = "2020-01-01T00:00:00Z";
  home_.WriteConfig(cfg.dump(2));
  pid_t pid = StartAndWait();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Get("/status").exit_code, 0);
  EXPECT_NE(Config().value("token_expires_at", ""), "2020-01-01T00:00:00Z");
  EXPECT_EQ(Stop(pid), 0);

  // Without a working refresh token it is a logged-out start.
  cfg["refresh_token"] = "revoked";
  // This writes the copy from before the first start, which also brings the old expiry back. With
  // the renewed one on file, the daemon would have no need of the refresh token and would start.
  home_.WriteConfig(cfg.dump(2));
  auto r = RunDaemon();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("\"msg\":\"token refresh failed\""));
  EXPECT_THAT(r.out, HasSubstr("not logged in — run `tarvale login` first"));
}

// A client copied alone (no daemon executable anywhere) carries its daemon.
class CarriedDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    home_.LoginAs(dev_, "ada@example.com");
    // The blanks and the percent sign are deliberate: each test of this class starts the client
    // from a path that needs quoting.
    bin_ = home_.Path() + "/apps %1 dir";
    ASSERT_TRUE(MkdirAll(bin_, 0755));
    // Just the client is copied, so a daemon next to it later must have been put there by a
    // command or by the test.
    ASSERT_EQ(RunProcess({.argv = {"cp", TARVALE_BIN, bin_ + "/tarvale"}})->exit_code, 0);
  }
  void TearDown() override { (void)Client({"daemon", "stop"}); }
  // The default PATH leaves out the build directory, so the client cannot find the test build of
  // the daemon there. The limit is a minute, as one call may extract, start and wait for a daemon.
  ProcessResult Client(std::vector<std::string> args, std::string path = "/usr/bin:/bin") {
    args.insert(args.begin(), bin_ + "/tarvale");
    auto r = RunProcess({.argv = args, .env = home_.Env({"PATH=" + path}), .timeout = std::chrono::seconds(60)});
    return r ? *r : ProcessResult{};
  }
  std::string VersionOf(const std::string& exe) {
    auto r = RunProcess({.argv = {exe, "--version"}});
    return r ? r->out : "";
  }
  std::string bin_;
};

TEST_F(CarriedDaemonTest, StartExtractsTheDaemonAndReplacesAStaleOne) {
  // Left by another client version.
  ASSERT_TRUE(WriteFileAtomic(bin_ + "/tarvale-daemon", "#!/bin/sh\necho 0.6.9\n", 0755));
  auto start = Client({"daemon", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.err << start.out;
  EXPECT_THAT(start.out, HasSubstr("Daemon started  (pid "));
  // The stale script would have printed 0.6.9, so this shows that the file itself was replaced.
  EXPECT_EQ(VersionOf(bin_ + "/tarvale-daemon"), std::string(TARVALE_VERSION_TEXT) + "\n");
  struct stat st{};
  ASSERT_EQ(::stat((bin_ + "/tarvale-daemon").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must let the extracted
  // file be executed.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto listing = RunProcess({.argv = {"ls", "-A", bin_}});
  EXPECT_EQ(listing->out, "tarvale\ntarvale-daemon\n");  // no temporary file left
  EXPECT_THAT(Client({"version"}).out, HasSubstr(std::string("Daemon    ") + TARVALE_VERSION_TEXT + "\n"));
  EXPECT_THAT(Client({"daemon", "stop"}).out, HasSubstr("Daemon stopped."));
}

// install/uninstall against the recording systemctl stand-in; the client
// sits in a directory whose name holds a blank and a "%", and PATH has a
// blank too, so the unit file must quote and escape both.
TEST_F(CarriedDaemonTest, InstallWritesAQuotedUnitAndUninstallRemovesIt) {
  // The fixtures come first, so their systemctl is found before the system's.
  const std::string path = std::string(TARVALE_E2E_FIXTURES) + ":/usr/bin:/bin:/opt/my tools";
  auto install = Client({"daemon", "install"}, path);
  ASSERT_EQ(install.exit_code, 0) << install.err << install.out;
  const std::string unit_path = home_.Path() + "/.config/systemd/user/tarvale-daemon.service";
  // systemd reads a percent sign in a unit as the start of a specifier, and a doubled one stands
  // for the sign itself: "apps %1 dir" has to be written "apps %%1 dir".
  std::string escaped_bin = home_.Path() + "/apps %%1 dir";
  // The whole file is compared, so an extra, missing or reordered line fails too. Quotes keep the
  // blanks in the executable's path and in PATH from splitting the values.
  EXPECT_EQ(ReadFile(unit_path).value_or(""),
            "[Unit]\n"
            "Description=Tarvale daemon\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"" + escaped_bin + "/tarvale-daemon\"\n"
            "Environment=\"PATH=" + path + "\"\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "StandardOutput=append:" + Dir() + "/daemon.log\n"
            "StandardError=append:" + Dir() + "/daemon.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // The order matters: systemd must read the new unit before it can be enabled and started. The
  // exact text also shows that nothing else was called.
  EXPECT_EQ(ReadFile(home_.Path() + "/systemctl.log").value_or(""),
            "--user daemon-reload\n--user enable tarvale-daemon\n--user start tarvale-daemon\n");
  EXPECT_THAT(install.out, HasSubstr("Daemon installed — it will start automatically on every login."));
  EXPECT_THAT(install.out, HasSubstr("Daemon started  (pid "));
  // The writer is switched on and installed with the service.
  EXPECT_THAT(install.out, HasSubstr("SSH config installed — Tarvale spaces will appear in VS Code Remote-SSH."));
  EXPECT_EQ(Config()["ssh_config"], nlohmann::json({{"enabled", true}}));
  EXPECT_THAT(ReadFile(home_.Path() + "/.ssh/config").value_or(""), HasSubstr("# === BEGIN TARVALE-MANAGED ==="));

  // Repeating the install finds the service in place and says so.
  EXPECT_THAT(Client({"daemon", "install"}, path).out,
              HasSubstr(std::string("Daemon is already installed and running (") + TARVALE_VERSION_TEXT + ")."));

  auto uninstall = Client({"daemon", "uninstall"}, path);
  EXPECT_THAT(uninstall.out, HasSubstr("Daemon stopped and removed from login items."));
  EXPECT_FALSE(Exists("daemon.pid"));
  // access fails once the file is gone, so a non-zero result is what is wanted.
  EXPECT_NE(::access(unit_path.c_str(), F_OK), 0);
  EXPECT_THAT(Client({"daemon", "uninstall"}, path).out,
              HasSubstr("Nothing to uninstall — daemon is not set up as a login item."));
}

// Where no user service manager runs, systemctl enables the unit but cannot
// start it: after that error, `daemon start` is named, and offered on a terminal.
TEST_F(CarriedDaemonTest, WithoutAUserManagerInstallOffersAStartForThisLogin) {
  const std::string stubs = home_.Path() + "/stubs";
  ASSERT_TRUE(MkdirAll(stubs, 0755));
  // In a call such as "systemctl --user enable tarvale-daemon" the second argument is the command.
  // This script succeeds for enable and fails the rest with the message systemctl gives when there
  // is no bus.
  ASSERT_TRUE(WriteFileAtomic(stubs + "/systemctl",
                              "#!/bin/sh\n[ \"$2\" = enable ] && exit 0\n"
                              "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n",
                              0755));
  const std::string path = stubs + ":/usr/bin:/bin";
  const std::string hint =
      "Error: systemctl start: Failed to connect to bus: No medium found: exit status 1\n"
      "  No systemd user manager runs here — `tarvale daemon start` runs the daemon for this login.\n";

  // No terminal is attached here, so the client prints the hint as its last words, asks nothing
  // and starts nothing.
  auto plain = Client({"daemon", "install", "--no-ssh-config"}, path);
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_THAT(plain.err, ::testing::EndsWith(hint));
  EXPECT_FALSE(Exists("daemon.pid"));

  // The same command on a terminal gets the question. The answer ends in a carriage return, which
  // is what the Enter key sends, and the daemon then starts without systemctl.
  auto asked = RunInPty({bin_ + "/tarvale", "daemon", "install", "--no-ssh-config"},
                        {"HOME=" + home_.Path(), "PATH=" + path, "NO_COLOR=1", "TERM=xterm", "TZ=UTC"},
                        {{"Start it now? [Y/n]", "y\r"}});
  EXPECT_EQ(asked.exit_code, 0) << asked.screen;
  EXPECT_THAT(asked.screen, HasSubstr("Daemon started  (pid "));
  EXPECT_TRUE(Exists("daemon.pid"));
}

// Version sync after an upgrade: an older daemon runs, this client is newer.
class VersionSyncTest : public CarriedDaemonTest {
 protected:
  void SetUp() override {
    CarriedDaemonTest::SetUp();
    old_ = home_.Path() + "/old";
    ASSERT_TRUE(MkdirAll(old_, 0755));
    // The older daemon goes into a directory of its own, so it never stands where the client
    // extracts its own copy.
    ASSERT_EQ(RunProcess({.argv = {"cp", TARVALE_OLD_DAEMON_BIN, old_ + "/tarvale-daemon"}})->exit_code, 0);
  }
  // Gives up silently after its tries; the version assertion that follows in the tests is what
  // fails then.
  void WaitForDaemon() {
    for (int i = 0; i < 200 && Get("/status").exit_code != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // Needs a daemon that answers, because value() throws on anything that is not an object.
  std::string RunningVersion() {
    return nlohmann::json::parse(Get("/status").out, nullptr, false).value("version", "");
  }
  // A missing state file reads as an empty object, so the result is an empty string until a
  // version has been recorded.
  std::string SyncedVersion() {
    return nlohmann::json::parse(ReadFile(Dir() + "/cli-state.json").value_or("{}"), nullptr, false)
        .value("last_cli_version", "");
  }
  std::string old_;
};

TEST_F(VersionSyncTest, WithoutADaemonOnlyTheStateIsWritten) {
  ::unlink((Dir() + "/config.json").c_str());
  ::rmdir(Dir().c_str());
  // SetUp logged in, so the configuration and then its emptied directory were removed first. The
  // client has to create the directory again, private to the user, just to record its version.
  auto v = Client({"version"});
  EXPECT_THAT(v.err, Not(HasSubstr("Daemon")));
  EXPECT_EQ(SyncedVersion(), TARVALE_VERSION_TEXT);
  struct stat st{};
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(VersionSyncTest, AHandStartedDaemonGetsOneRestartWarning) {
  // StartDaemon would run the current build, so the older one is started by hand with the same log
  // arrangement.
  int log = ::open((Dir() + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto old = StartProcess({.argv = {old_ + "/tarvale-daemon"}, .env = home_.Env(), .capture_output = false,
                           .stdout_fd = log, .stderr_fd = log});
  ::close(log);
  ASSERT_TRUE(old);
  WaitForDaemon();
  ASSERT_EQ(RunningVersion(), "0.6.9");

  // Its standard output is an SSH stream: no sync there.
  (void)Client({"spaces", "proxy", "nosuch"});
  // Still empty, which leaves the warning to the next ordinary command.
  EXPECT_EQ(SyncedVersion(), "");

  auto first = Client({"version"});
  EXPECT_THAT(first.err, HasSubstr(std::string("Daemon is out of date (running 0.6.9, CLI is ") + TARVALE_VERSION_TEXT +
                                   "). Restart it to pick up the new binary: `tarvale daemon restart`."));
  EXPECT_THAT(first.out, Not(HasSubstr("out of date")));
  // The second run is silent although the old daemon still runs: the warning comes once and is not
  // repeated for each command.
  EXPECT_THAT(Client({"version"}).err, Not(HasSubstr("out of date")));
  // A daemon started by hand is left for the user to restart; the client gives advice and touches
  // nothing.
  EXPECT_EQ(RunningVersion(), "0.6.9");
  EXPECT_EQ(Stop(*old), 0);
}

TEST_F(VersionSyncTest, TheLoginServiceIsRefreshedToTheNewDaemon) {
  const std::string path = std::string(TARVALE_E2E_FIXTURES) + ":/usr/bin:/bin";
  const std::string unit = home_.Path() + "/.config/systemd/user/tarvale-daemon.service";
  ASSERT_TRUE(MkdirAll(FileDir(unit), 0755));
  // An unquoted unit that points at the old daemon, as found before an upgrade. The sync has to
  // replace it, not just restart the service.
  ASSERT_TRUE(WriteFileAtomic(unit,
                              "[Service]\nExecStart=" + old_ + "/tarvale-daemon\nEnvironment=PATH=" + path +
                                  "\nStandardOutput=append:" + Dir() + "/daemon.log\n",
                              0644));
  auto started = RunProcess({.argv = {std::string(TARVALE_E2E_FIXTURES) + "/systemctl", "--user", "start", "tarvale-daemon"},
                             .env = home_.Env({"PATH=" + path})});
  ASSERT_TRUE(started && started->exit_code == 0);
  WaitForDaemon();
  // Makes sure that the old daemon is the one running, since otherwise there would be nothing to
  // upgrade.
  ASSERT_EQ(RunningVersion(), "0.6.9");

  // An ordinary command sets off the upgrade and still does its own work. The progress messages go
  // to standard error, so scripts that read its output are not disturbed.
  auto sync = Client({"spaces", "list"}, path);
  EXPECT_EQ(sync.exit_code, 0) << sync.err;
  EXPECT_THAT(sync.err, HasSubstr(std::string("Detected CLI upgrade (0.6.9 → ") + TARVALE_VERSION_TEXT +
                                  "). Refreshing the daemon to match…"));
  EXPECT_THAT(sync.err, HasSubstr("Daemon stopped and removed from login items."));
  EXPECT_THAT(sync.err, HasSubstr("Daemon installed — it will start automatically on every login."));
  EXPECT_THAT(sync.err, HasSubstr(std::string("Daemon updated to ") + TARVALE_VERSION_TEXT + "."));
  // Standard output is the command's own.
  EXPECT_THAT(sync.out, Not(HasSubstr("Daemon")));
  EXPECT_EQ(RunningVersion(), TARVALE_VERSION_TEXT);
  // The service now starts the daemon beside the client, with the path quoted and its percent sign
  // doubled.
  EXPECT_THAT(ReadFile(unit).value_or(""), HasSubstr("ExecStart=\"" + home_.Path() + "/apps %%1 dir/tarvale-daemon\"\n"));

  auto next = Client({"spaces", "list"}, path);
  // With the versions equal, the next command has nothing to report.
  EXPECT_EQ(next.err, "");
  (void)Client({"daemon", "uninstall"}, path);
}

}  // namespace
}  // namespace tarvale::e2e
