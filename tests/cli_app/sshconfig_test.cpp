// The ssh-config commands and the banner, in-process against a daemon that
// answers from a record.
#include <gmock/gmock.h>

#include "apps/cli/commands/sshconfig.h"
#include "libs/base/atomic_file.h"
#include "tests/cli_app/test_context.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tarvale::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What the fake daemon answers and what it was asked.
struct DaemonRecord {
  // Read only by GetStatus; the other methods answer the same way whatever it says.
  bool running = true;
  sdk::daemon::SSHConfigStatus status;
  // The changing calls in the order they came. Status queries are not recorded, so a test that
  // expects an empty list may still run status.
  std::vector<std::string> calls;
};

// Holds the record by reference, so a test can change the answers between commands, and the calls
// survive after the command has dropped its client.
struct FakeDaemon : daemonclient::Client {
  explicit FakeDaemon(DaemonRecord& r) : rec(r) {}
  DaemonRecord& rec;
  // The one method that reports a stopped daemon. A command that skipped this check would reach
  // the methods below and leave a trace in calls.
  Result<daemonclient::Status> GetStatus() override {
    if (!rec.running) return Fail(Error("dial unix: connection refused"));
    return daemonclient::Status{};
  }
  Result<sdk::daemon::SSHConfigStatus> SSHConfigStatus() override { return rec.status; }
  Result<void> Reload() override { return record("reload"); }
  Result<void> SSHConfigInstall() override { return record("install"); }
  Result<void> SSHConfigUninstall() override { return record("uninstall"); }
  Result<void> SSHConfigRefresh() override { return record("refresh"); }
  // Notes the name and succeeds, so a failed command in these tests never comes from one of the
  // recorded calls.
  Result<void> record(const char* what) {
    rec.calls.push_back(what);
    return {};
  }
};

// Runs one subcommand at a time with HOME set to a temporary directory, so the configuration and
// the banner record are real files there. Members that refer to others follow them: the
// environment after the directory, calls_ after daemon_.
class SSHConfigCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each request for a client gets a new fake on the same record, so calls from several commands
    // gather in one list.
    t_.ctx.newDaemonClient = [this] { return std::make_unique<FakeDaemon>(daemon_); };
    t_.ctx.now = [] { return Time::Now(); };
  }
  // Does not clear the streams; output from earlier runs stays unless the test empties them.
  Result<void> Run(const std::string& sub) {
    auto cmd = NewSSHConfigCmd(t_.ctx);
    std::vector<std::string> args = {sub};
    return cli::Execute(*cmd, args);
  }
  // A missing file reads as empty text, so the substring checks fail plainly instead of reading an
  // error result.
  std::string Config() { return ReadFile(home_.Path() + "/.tarvale/config.json").value_or(""); }

  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.Path()};
  testing::TestContext t_;
  DaemonRecord daemon_;
  std::vector<std::string>& calls_ = daemon_.calls;
};

TEST_F(SSHConfigCmdTest, WithoutTheDaemonTheSwitchIsStillSaved) {
  daemon_.running = false;
  // Install reports failure, yet the switch is already on disk, which the status run then picks up
  // from the local configuration.
  auto install = Run("install");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().Message(), "daemon not running");
  EXPECT_THAT(t_.err.str(), HasSubstr("Daemon is not running — `tarvale daemon start` and try again."));
  EXPECT_THAT(Config(), HasSubstr("\"enabled\": true"));

  auto status = Run("status");
  ASSERT_FALSE(status);
  EXPECT_THAT(t_.out.str() + t_.err.str(),
              HasSubstr("Local config has ssh_config.enabled=true — the writer will resume on next daemon start."));

  // Unlike install and refresh, uninstall succeeds without the daemon, because it removes the
  // files itself.
  ASSERT_TRUE(Run("uninstall"));
  EXPECT_THAT(t_.out.str(),
              HasSubstr("Daemon is not running — removed the Include line, managed file, and Tarvale keypair without it."));
  EXPECT_THAT(Config(), HasSubstr("\"enabled\": false"));
  EXPECT_EQ(Run("refresh").error().Message(), "daemon not running");
  // None of the four commands got past the status check.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SSHConfigCmdTest, StatusShowsTheEightRowsTheEntriesAndOneHint) {
  daemon_.status.ManagedFile = "/h/.tarvale/ssh_config";
  daemon_.status.TarvaleBin = "/usr/bin/tarvale";
  daemon_.status.EntryCount = 1;
  // The 40-character name is longer than its column. It is cut to 31 characters and an ellipsis,
  // so the output must not contain 32 in a row.
  daemon_.status.Entries = {{"web", "acme", std::string(40, 'n'), "ready", "", ""}};
  // Three settings files give two names: the editor is taken from the path, and the second Code is
  // not listed again.
  daemon_.status.EditorsConfigured = {"/h/.config/Code/User/settings.json", "/h/.config/Cursor/User/settings.json",
                                      "/x/Code/User/settings.json"};
  ASSERT_TRUE(Run("status"));
  std::string out = t_.out.str();
  for (const char* row : {"Enabled:", "Managed file:", "Include in ~/.ssh/config:", "Tarvale binary (ProxyCommand):",
                          "Key fingerprint:", "Last write:", "Entries:", "Editor platform (*.tarvale→linux):"}) {
    EXPECT_THAT(out, HasSubstr(row));
  }
  EXPECT_THAT(out, HasSubstr("Code, Cursor\n"));
  EXPECT_THAT(out, HasSubstr("web.acme.tarvale"));
  EXPECT_THAT(out, HasSubstr(std::string(31, 'n') + "…"));
  EXPECT_THAT(out, Not(HasSubstr(std::string(32, 'n'))));
  // Enabled was left at its default, so this hint applies.
  EXPECT_THAT(out + t_.err.str(), HasSubstr("Not enabled. Run `tarvale ssh-config install` to enable."));
}

TEST_F(SSHConfigCmdTest, StatusHints) {
  struct Case {
    // Values for Enabled, IncludePresent and ManagedExists, and whether KeyFingerprint is filled.
    // The first row is switched off with the Include line left behind, the next three each lack
    // one part, and the last is complete.
    bool e, i, m, k;
    const char* hint;  // empty: none
  } cases[] = {
      {false, true, true, true, "Disabled but Include line is still present"},
      {true, false, true, true, "ssh_config.enabled=true but the Include line is missing"},
      {true, true, false, true, "Managed file missing"},
      {true, true, true, false, "Tarvale keypair missing"},
      {true, true, true, true, ""},
  };
  for (const auto& c : cases) {
    t_.out.str("");
    t_.err.str("");
    daemon_.status.Enabled = c.e;
    daemon_.status.IncludePresent = c.i;
    daemon_.status.ManagedExists = c.m;
    daemon_.status.KeyFingerprint = c.k ? "SHA256:x" : "";
    ASSERT_TRUE(Run("status"));
    std::string all = t_.out.str() + t_.err.str();
    // Looks at the first character, which is the terminating zero for an empty hint.
    if (*c.hint) {
      EXPECT_THAT(all, HasSubstr(c.hint));
    } else {
      EXPECT_THAT(all, Not(HasSubstr("—  run"))) << all;
      // Without a hint the output must not end in a blank line either.
      EXPECT_FALSE(t_.out.str().ends_with("\n\n")) << t_.out.str();
    }
  }
}

TEST_F(SSHConfigCmdTest, InstallAndUninstallDriveTheDaemon) {
  ASSERT_TRUE(Run("install"));
  EXPECT_THAT(t_.out.str(), HasSubstr("SSH config installed — Tarvale spaces will appear in VS Code Remote-SSH."));
  ASSERT_TRUE(Run("refresh"));
  ASSERT_TRUE(Run("uninstall"));
  // Install reloads first and then installs, while uninstall removes first and reloads after.
  // Refresh makes a single call with no reload.
  EXPECT_EQ(calls_, (std::vector<std::string>{"reload", "install", "refresh", "uninstall", "reload"}));
  EXPECT_THAT(Config(), HasSubstr("\"enabled\": false"));
}

TEST_F(SSHConfigCmdTest, TheBannerShowsOnceAndOnlyToWhoNeverChose) {
  t_.cfg.Token = "t";
  ASSERT_TRUE(MkdirAll(home_.Path() + "/.tarvale", 0700));
  // A record that names another banner must not hide this one, and its line must survive when the
  // new name is added.
  ASSERT_TRUE(WriteFileAtomic(home_.Path() + "/.tarvale/seen-banners", "other-banner\n", 0600));
  MaybePrintSSHConfigBanner(t_.ctx);
  EXPECT_EQ(t_.err.str(),
            "\n  ✨ Tarvale spaces can now appear in VS Code Remote-SSH automatically.\n"
            "     Run `tarvale ssh-config install` to enable.\n\n");
  EXPECT_EQ(ReadFile(home_.Path() + "/.tarvale/seen-banners").value_or(""), "other-banner\nssh-config-v1\n");
  t_.err.str("");
  // The record written by the first call is what silences this one; the token and the settings are
  // unchanged.
  MaybePrintSSHConfigBanner(t_.ctx);
  EXPECT_EQ(t_.err.str(), "");

  ::unlink((home_.Path() + "/.tarvale/seen-banners").c_str());
  // The record was just deleted, so the stored choice alone keeps the banner away, even though
  // that choice is "off".
  t_.cfg.SSHConfig = config::SSHConfigSettings{.Enabled = false};  // chose: never
  MaybePrintSSHConfigBanner(t_.ctx);
  t_.cfg.SSHConfig.reset();
  // With the choice cleared again, the missing token is the one reason left for staying silent.
  t_.cfg.Token.clear();  // logged out: never
  MaybePrintSSHConfigBanner(t_.ctx);
  EXPECT_EQ(t_.err.str(), "");
}

}  // namespace
}  // namespace tarvale::commands
