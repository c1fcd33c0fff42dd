#include "tests/e2e/harness.h"

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"

namespace tarvale::e2e {
DevServerProcess::DevServerProcess(std::vector<std::string> extra_args) {
  const std::string& dir = dir_.Path();
  std::string cmd = "exec '" TARVALE_DEVSERVER_BIN "' --port 0 --control";
  for (const auto& a : extra_args) cmd += " '" + a + "'";
  cmd += " > '" + dir + "/out' 2> '" + dir + "/err'";
  auto pid = StartProcess({.argv = {"sh", "-c", cmd}});
  EXPECT_TRUE(pid);
  pid_ = *pid;
  for (int i = 0; i < 500 && url_.empty(); ++i) {
    auto out = ReadFile(dir + "/out");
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

bool Mounted(const std::string& path) {
  auto mounts = ReadFile("/proc/self/mounts");
  return mounts && mounts->find(" " + path + " fuse") != std::string::npos;
}

}  // namespace tarvale::e2e
