// Real OpenSSH reaching a space through `tarvale spaces proxy`.
#include <gtest/gtest.h>

#include "libs/base/atomic_file.h"
#include "tests/e2e/harness.h"

namespace tarvale::e2e {
namespace {

// Creates a space, then lets the stock ssh and sftp clients reach it with tarvale as their
// ProxyCommand. The login and the new space must come first, since the proxy looks the host name
// up as a space with the credentials in the test's home. Both clients share one fresh key and
// ignore the user's ssh config and known hosts.
TEST(ProxyTest, OpenSSHThroughTheProxyCommand) {
  DevServerProcess dev({"--fixture", TARVALE_DEMO_FIXTURE, "--provision-step-ms", "20"});
  Home home;
  home.LoginAs(dev, "ada@example.com");
  auto created = home.Run({"spaces", "new", "--manifest", "claude-code", "--name", "ssh-box", "-d"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  std::string key = home.Path() + "/id_test";
  auto keygen = RunProcess({.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}});
  ASSERT_TRUE(keygen && keygen->exit_code == 0);
  // The proxy command goes through a shell: quote the executable and HOME for it.
  std::string proxy = "env HOME='" + home.Path() + "' '" TARVALE_BIN "' spaces proxy %h";
  // BatchMode makes ssh fail instead of waiting for an answer nobody will type.
  std::vector<std::string> ssh = {"ssh", "-F", "/dev/null", "-i", key, "-o", "ProxyCommand=" + proxy,
                                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "LogLevel=ERROR", "-o", "BatchMode=yes"};
  auto run = ssh;
  // No local shell sees this argument, so $HOME is expanded in the space: /home/agent gives
  // "agent".
  run.insert(run.end(), {"agent@ssh-box", "echo hello from $(basename $HOME); exit 3"});
  auto r = RunProcess({.argv = run, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r);
  // The remote status comes through unchanged; ssh reports its own failures as 255, so 3 cannot be
  // one.
  EXPECT_EQ(r->exit_code, 3) << r->err;
  EXPECT_EQ(r->out, "hello from agent\n");

  // sftp through the same proxy lists the space's home.
  auto sftp = RunProcess({.argv = {"sftp", "-F", "/dev/null", "-i", key, "-o", "ProxyCommand=" + proxy, "-o",
                                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                   "LogLevel=ERROR", "-b", "-", "agent@ssh-box"},
                          .stdin_data = "ls /home/agent\n",
                          .timeout = std::chrono::seconds(60)});
  // With -b, sftp stops at the first failing command and exits non-zero, so a failed ls shows in
  // the status.
  ASSERT_TRUE(sftp);
  EXPECT_EQ(sftp->exit_code, 0) << sftp->err;
  EXPECT_NE(sftp->out.find("shared"), std::string::npos) << sftp->out;
}

}  // namespace
}  // namespace tarvale::e2e
