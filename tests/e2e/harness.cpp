/*
 * Starts the real development server, daemon and client as child processes and talks to them
 * through curl, sockets and files under a temporary home. A login fetches a session from the
 * server and writes it to the home's configuration, which later client and daemon runs find
 * because both take their environment from Home::Env. That write also creates the .tarvale
 * directory the daemon's log is opened in, so it comes before a daemon is started. Problems
 * surface as gtest failures; a fatal one returns only from the helper it occurs in.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "libs/net/unix_socket.h"

namespace tarvale::e2e {
DevServerProcess::DevServerProcess(std::vector<std::string> extra_args) {
  const std::string& dir = dir_.Path();
  // exec replaces the shell, so pid_ is the server itself and signals reach it directly. Port 0
  // lets the system pick a free port, which is why the URL has to be read back from the output.
  std::string cmd = "exec '" TARVALE_DEVSERVER_BIN "' --port 0 --control";
  // Single quotes keep spaces and shell characters literal, so an argument must not contain a
  // single quote.
  for (const auto& a : extra_args) cmd += " '" + a + "'";
  cmd += " > '" + dir + "/out' 2> '" + dir + "/err'";
  auto pid = StartProcess({.argv = {"sh", "-c", cmd}});
  EXPECT_TRUE(pid);
  pid_ = *pid;
  // Up to 500 tries 10 ms apart, about five seconds, ending early once the URL is known.
  for (int i = 0; i < 500 && url_.empty(); ++i) {
    auto out = ReadFile(dir + "/out");
    // Without the newline the line may be half written and the URL cut short.
    if (out && out->find('\n') != std::string::npos) {
      url_ = out->substr(out->rfind(' ') + 1);
      url_.pop_back();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_FALSE(url_.empty()) << "devserver did not start";
}

DevServerProcess::~DevServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

void DevServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  // Keeps the destructor from signalling a reaped pid, which the system may have given to another
  // process.
  pid_ = -1;
}

void Home::WriteConfig(const std::string& json) const {
  ASSERT_TRUE(MkdirAll(path_ + "/.tarvale", 0700));
  ASSERT_TRUE(WriteFileAtomic(path_ + "/.tarvale/config.json", json, 0600));
}

void Home::LoginAs(const DevServerProcess& dev, const std::string& email) const {
  auto session = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d", "{\"email\":\"" + email + "\"}",
                                      dev.URL() + "/_dev/session"}});
  ASSERT_TRUE(session && session->exit_code == 0) << email;
  auto s = nlohmann::json::parse(session->out);
  nlohmann::ordered_json cfg = {{"api_url", dev.URL()},
                                {"gateway_url", "ws://localhost:8081"},
                                {"token", s["token"]},
                                {"token_expires_at", s["expires_at"]},
                                {"refresh_token", s["refresh_token"]},
                                {"user", s["user"]}};
  WriteConfig(cfg.dump(2));
  // The one-time SSH-config banner is for people; tests of other things
  // read standard error exactly.
  ASSERT_TRUE(WriteFileAtomic(path_ + "/.tarvale/seen-banners", "ssh-config-v1\n", 0600));
}

std::string Home::ReadConfig() const {
  auto text = ReadFile(path_ + "/.tarvale/config.json");
  return text ? *text : "";
}

std::vector<std::string> Home::Env(const std::vector<std::string>& extra_env) const {
  std::vector<std::string> env = {"HOME=" + path_, "PATH=/usr/bin:/bin", "NO_COLOR=1", "TZ=UTC"};
  for (const auto& extra : extra_env) {
    // The key keeps its "=", so "PATH=/x" replaces "PATH=/usr/bin:/bin" but would leave "PATHS=y".
    // Entries need an "=": without one the key is empty and matches everything.
    auto key = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
    env.push_back(extra);
  }
  return env;
}

ProcessResult Home::Run(const std::vector<std::string>& args,
                        const std::vector<std::string>& extra_env,
                        const std::optional<std::string>& input) const {
  std::vector<std::string> argv = {TARVALE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(
      {.argv = argv, .env = Env(extra_env), .stdin_data = input, .timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : ProcessResult{};
}

DaemonProcess::DaemonProcess(const Home& home, const std::vector<std::string>& extra_env) : home_(home) {
  int log = ::open((home.Path() + "/.tarvale/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto pid = StartProcess({.argv = {TARVALE_DAEMON_BIN}, .env = home.Env(extra_env), .capture_output = false,
                           .stdout_fd = log, .stderr_fd = log});
  if (log >= 0) ::close(log);
  EXPECT_TRUE(pid);
  if (pid) pid_ = *pid;
}

bool DaemonProcess::AwaitSharing() const {
  const std::string sock = home_.Path() + "/.tarvale/daemon-share.sock";
  // About four seconds of pauses, plus the time the probes take.
  for (int i = 0; i < 400; ++i) {
    // Answering, not only there: a killed daemon leaves its socket behind.
    if (net::UnixSocketAnswers(sock)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Returns only after the process has been reaped; a second call does nothing, so the destructor
// may follow an explicit Stop.
void DaemonProcess::Stop(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string DaemonProcess::Log() const { return ReadFile(home_.Path() + "/.tarvale/daemon.log").value_or(""); }

int DaemonProcess::Count(const std::string& msg) const {
  // The closing quote makes it match whole messages: "tunnel" does not count "tunnel created".
  std::string log = Log(), needle = "\"msg\":\"" + msg + "\"";
  int n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

int RequestCount(const DevServerProcess& dev, const std::string& method, const std::string& path) {
  auto r = RunProcess({.argv = {"curl", "-sf", dev.URL() + "/_dev/requests"}});
  // -1 means the list could not be read, as distinct from 0 matching requests.
  if (!r || r->exit_code != 0) return -1;
  auto list = nlohmann::json::parse(r->out, nullptr, false);
  int n = 0;
  if (!list.is_array()) return -1;
  for (const auto& e : list) n += e.value("method", "") == method && e.value("path", "") == path;
  return n;
}

bool Mounted(const std::string& path) {
  auto mounts = ReadFile("/proc/self/mounts");
  // The spaces around path anchor the whole mount point field, so /a/m does not match /a/m2;
  // "fuse" is a prefix that also covers types such as fuse.sshfs.
  return mounts && mounts->find(" " + path + " fuse") != std::string::npos;
}

}  // namespace tarvale::e2e
