// No secret anywhere: a session of the main commands with a password, an
// access and a refresh token, an API key and a credential value, then a
// search of everything it produced — every output, every file under HOME
// (logs included), and the arguments and environment of every process seen
// while commands ran (sshfs, ssh, the daemon). The one file meant to hold the
// tokens is config.json, mode 0600; the API key is shown once, by design.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/net_helpers.h"
#include "tests/e2e/pty.h"

namespace tarvale::e2e {
namespace {

// What every process on the machine shows of itself: arguments and environment.
std::string ProcessSnapshot() {
  std::string all;
  DIR* proc = ::opendir("/proc");
  if (!proc) return all;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    all += ReadFile(dir + "/cmdline", 1 << 20).value_or("") + "\n";
    all += ReadFile(dir + "/environ", 1 << 20).value_or("") + "\n";
  }
  ::closedir(proc);
  return all;
}

class SecretScanTest : public ::testing::Test {
 protected:
  std::vector<std::string> PtyEnv() const {
    return {"HOME=" + home_.Path(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "TERM=xterm", "TZ=UTC"};
  }
  // Runs a command; its output joins what is searched.
  ProcessResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    auto r = home_.Run(args, env);
    seen_["tarvale " + args[0] + " " + (args.size() > 1 ? args[1] : "")] += r.out + r.err;
    return r;
  }
  void Pty(const std::vector<std::string>& args, const std::vector<PtyStep>& steps) {
    std::vector<std::string> argv = {TARVALE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunInPty(argv, PtyEnv(), steps);
    EXPECT_EQ(r.exit_code, 0) << r.screen;
    seen_["terminal of tarvale " + args[0]] += r.screen;
  }
  void Snapshot(const std::string& during) { seen_["processes during " + during] += ProcessSnapshot(); }

  DevServerProcess dev_{{"--fixture", TARVALE_DEMO_FIXTURE}};
  Home home_;
  std::map<std::string, std::string> seen_;  // where → what was there
};

TEST_F(SecretScanTest, NoSecretOutsideTheFilesMeantToHoldIt) {
  const std::string password = "pw-Zq8XK3-only-typed";
  const std::string credential = "cred-Vw93-only-typed";
  home_.WriteConfig(R"({"api_url":")" + dev_.URL() + R"("})");
  Pty({"register"}, {{"Email:", "scan@example.com\r"},
                     {"Name (optional):", "\r"},
                     {"Password:", password + "\r"},
                     {"Confirm password:", password + "\r"}});
  Pty({"login", "--password"}, {{"Email:", "ada@example.com\r"}, {"Password:", "correct-horse\r"}});
  const auto cfg = nlohmann::json::parse(home_.ReadConfig());
  const std::string token = cfg.value("token", "");
  const std::string refresh = cfg.value("refresh_token", "");
  ASSERT_GT(token.size(), 8u);
  ASSERT_GT(refresh.size(), 8u);

  auto key = home_.Run({"api-key", "create", "scan-key", "--role=admin"});
  ASSERT_EQ(key.exit_code, 0) << key.err;
  std::string api_key = key.out.substr(key.out.find("\n\n  ") + 4);
  api_key = api_key.substr(0, api_key.find('\n'));
  ASSERT_GT(api_key.size(), 8u);
  seen_["tarvale api-key create (error output)"] = key.err;  // its standard output shows the key once

  Pty({"credentials", "add"}, {{"Credential name (e.g. anthropic-api):", "scan-token\r"},
                               {"Type (e.g. api_key):", "api_key\r"},
                               {"Value (hidden):", credential + "\r"}});
  Run({"version"});
  Run({"spaces", "list"});
  Run({"api-key", "list"});
  Run({"credentials", "list"});
  Run({"org", "list"});

  // Remote commands and transfers, with a look at every process while one runs.
  ASSERT_TRUE(WriteFileAtomic(home_.Path() + "/note.txt", "hello\n", 0644));
  Run({"spaces", "push", "api-refactor", home_.Path() + "/note.txt", "note.txt"});
  Run({"spaces", "pull", "api-refactor", "note.txt", home_.Path() + "/back.txt"});
  // The thread only runs the command: seen_ is the main thread's alone.
  ProcessResult slept;
  std::thread exec([&] { slept = home_.Run({"spaces", "exec", "api-refactor", "--", "sleep 2"}); });
  // A look while the command's process is there, however long it takes to start.
  std::string during;
  EXPECT_TRUE(Eventually(
      [&] {
        during = ProcessSnapshot();
        return during.find(std::string("exec\0api-refactor", 17)) != std::string::npos;
      },
      std::chrono::seconds(20)));
  seen_["processes during spaces exec"] += during;
  exec.join();
  seen_["tarvale spaces exec"] += slept.out + slept.err;
  EXPECT_NE(seen_["processes during spaces exec"].find(std::string("exec\0api-refactor", 17)), std::string::npos);

  // A mount: sshfs and the ssh it starts, with their arguments and environment.
  if (!LookPath("sshfs").empty() && ::access("/dev/fuse", R_OK | W_OK) == 0) {
    const std::string bin = home_.Path() + "/bin";
    const std::string id = home_.Path() + "/id_test";
    ASSERT_TRUE(MkdirAll(bin, 0755));
    ASSERT_EQ(RunProcess({.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", id}})->exit_code, 0);
    ASSERT_TRUE(WriteFileAtomic(bin + "/sshfs", "#!/bin/sh\nexec " + LookPath("sshfs") + " \"$@\" -o IdentityFile=" + id + "\n",
                                0755));
    auto pub = ReadFile(id + ".pub").value_or("");
    Run({"spaces", "exec", "api-refactor", "--", "mkdir -p ~/.ssh && echo '" + pub.substr(0, pub.find('\n')) +
                                                   "' >> ~/.ssh/authorized_keys"});
    const std::string mnt = home_.Path() + "/mnt";
    Background mount({TARVALE_BIN, "spaces", "mount", "api-refactor", mnt},
                     home_.Env({"PATH=" + bin + ":/usr/bin:/bin"}), home_.Path() + "/mount.out");
    EXPECT_TRUE(mount.Shows("Workspace →")) << mount.Output();
    Snapshot("spaces mount");
    EXPECT_NE(seen_["processes during spaces mount"].find("sshfs"), std::string::npos);
    mount.Stop(SIGINT);
    seen_["tarvale spaces mount"] += mount.Output();
    std::filesystem::remove(home_.Path() + "/mount.out");
  }

  // The daemon: its log, its state files, its processes.
  Run({"daemon", "start"});
  Run({"daemon", "status", "--verbose"});
  Snapshot("daemon");
  Run({"daemon", "stop"});

  // Every file under HOME but config.json, which is meant to hold the tokens.
  struct stat st {};
  ASSERT_EQ(::stat((home_.Path() + "/.tarvale/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.Path())) {
    if (!entry.is_regular_file() || entry.path() == home_.Path() + "/.tarvale/config.json") continue;
    seen_["file " + entry.path().string()] = ReadFile(entry.path().string(), 64 << 20).value_or("");
    ++files;
  }
  EXPECT_GT(files, 3);
  EXPECT_THAT(seen_, ::testing::Contains(::testing::Key(::testing::HasSubstr("daemon.log"))));

  const std::map<std::string, std::string> secrets = {{"the new account's password", password},
                                                      {"the demo password", "correct-horse"},
                                                      {"the access token", token},
                                                      {"the refresh token", refresh},
                                                      {"the API key", api_key},
                                                      {"the credential value", credential}};
  for (const auto& [where, text] : seen_) {
    for (const auto& [what, secret] : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << what << " found in " << where;
    }
  }
}

}  // namespace
}  // namespace tarvale::e2e
