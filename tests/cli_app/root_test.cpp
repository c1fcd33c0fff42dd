// The pre-run hook, run in-process against the development server.
#include "apps/cli/cmd/tarvale/root.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/cli/ui/output.h"
#include "libs/base/rfc3339.h"
#include "libs/net/http_server.h"
#include "tests/cli_app/in_process_service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/devserver/server.h"

namespace tarvale::app {
namespace {

// Drives whole command lines through the root command, with a development server behind a loopback
// port and HOME set to a temporary directory. SetUp loads one user, opens a session and fills the
// shared configuration with a real refresh token and a made-up access token. A test then adjusts
// the expiry or the configuration, calls Run, and reads the outcome from the configuration, the
// two output streams and the server's request log. Members are built in declaration order, so HOME
// and the banner record are in place before the server and the context.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so tests can rely on the user and
    // the session.
    ASSERT_TRUE(dev_.LoadFixture(
        R"({"users":[{"id":"u1","email":"ada@example.com","name":"Ada","org_id":"o1","role":"owner"}]})"));
    ASSERT_TRUE(http_.Start());
    // A real session for the refresh token.
    auto session = nlohmann::json::parse(Call("POST", "/_dev/session", R"({"email":"ada@example.com"})"));
    cfg_.APIURL = http_.URL();
    cfg_.GatewayURL = "ws://localhost:8081";
    // Not a token the server issued; tests detect a refresh by seeing this value replaced.
    cfg_.Token = "old-token";
    cfg_.RefreshToken = session["refresh_token"];
  }
  std::string Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::CallDevServer(dev_, method, path, body);
  }

  // Builds a new command tree for each run, so flag values do not carry over. The configuration
  // and the output streams do, which is why tests clear the streams between runs.
  Result<void> Run(std::vector<std::string> args) {
    auto root = NewRootCmd(t_.ctx, "0.7.0");
    return cli::Execute(*root, args);
  }
  // Adds one for each logged request to the refresh path. The count covers the whole test so far,
  // not just the last run, and asking for the log does not change it.
  int RefreshCalls() {
    int n = 0;
    for (const auto& r : nlohmann::json::parse(Call("GET", "/_dev/requests"))) n += r["path"] == "/api/auth/refresh";
    return n;
  }
  // A negative value puts the expiry in the past.
  void ExpireIn(std::chrono::seconds left) {
    cfg_.TokenExpiresAt = FormatRFC3339Nano(Time::Now().Add(left));
  }

  testing::TempDir tmp_;
  const std::string& home_ = tmp_.Path();
  // Set before the members below, so files written under the home directory land in the temporary
  // one.
  testing::ScopedEnv home_env_{"HOME", home_};
  // The initialiser matters for its side effect: it marks the SSH banner as already seen, so the
  // banner stays out of the error output that tests compare word for word.
  bool banner_seen_ = MkdirAll(home_ + "/.tarvale", 0700) &&
                      WriteFileAtomic(home_ + "/.tarvale/seen-banners", "ssh-config-v1\n", 0600);
  devserver::DevServer dev_{{.control = true}};
  // The handler uses dev_, so this member comes after it and is destroyed first.
  net::HttpServer http_{{}, [this](net::HttpRequest& req, net::ResponseWriter& w) { dev_.Serve(req, w); }};
  testing::TestContext t_;
  config::Config& cfg_ = t_.cfg;
  std::ostringstream &out_ = t_.out, &err_ = t_.err;
};

TEST_F(RootTest, FlagOverridesApplyToTheSharedRecord) {
  std::string configured = cfg_.APIURL;
  ASSERT_TRUE(Run({"--api-url", "", "--token", "", "help"}));
  EXPECT_EQ(cfg_.APIURL, configured);  // empty URL override is no override
  EXPECT_EQ(cfg_.Token, "");           // empty token override clears the token
  // Flags also work after the command and in the "=" form. This run starts from the configuration
  // the first one left behind.
  ASSERT_TRUE(Run({"help", "--api-url=https://other.example", "--token=t2"}));
  EXPECT_EQ(cfg_.APIURL, "https://other.example");
  EXPECT_EQ(cfg_.Token, "t2");
}

TEST_F(RootTest, InsecureFalseBeatsPersistedTrue) {
  cfg_.Insecure = true;
  // With no flag on the command line the stored true stands, and the hook warns about it.
  ASSERT_TRUE(Run({"help"}));
  EXPECT_EQ(err_.str(), "⚠  TLS certificate verification is disabled (--insecure)\n");
  err_.str("");
  // An explicit false has to be told apart from a missing flag; otherwise the stored true would
  // win here too.
  ASSERT_TRUE(Run({"--insecure=false", "help"}));
  EXPECT_FALSE(cfg_.Insecure);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(RootTest, HelpFlagSkipsTheHookButHelpCommandRunsIt) {
  // --help is answered before the hook runs, so the --insecure beside it never reaches the
  // configuration.
  ASSERT_TRUE(Run({"--insecure", "--help"}));
  EXPECT_FALSE(cfg_.Insecure);
  ASSERT_TRUE(Run({"--insecure", "help"}));
  EXPECT_TRUE(cfg_.Insecure);
}

TEST_F(RootTest, RefreshesOnlyWithUnderAMinuteLeft) {
  // The limit is 60 seconds, tried one second to either side. The run must reach the check within
  // that second, or 61 would count as under a minute.
  ExpireIn(std::chrono::seconds(61));
  ASSERT_TRUE(Run({"help"}));
  EXPECT_EQ(RefreshCalls(), 0);
  EXPECT_EQ(cfg_.Token, "old-token");

  ExpireIn(std::chrono::seconds(59));
  std::string refresh = cfg_.RefreshToken;
  ASSERT_TRUE(Run({"help"}));
  EXPECT_EQ(RefreshCalls(), 1);
  EXPECT_NE(cfg_.Token, "old-token");
  EXPECT_EQ(cfg_.RefreshToken, refresh);  // kept even though the reply carries one
  // Reads the file back from the temporary home, so the new token and its expiry were written to
  // disk and not just changed in memory.
  auto saved = config::Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, cfg_.Token);
  EXPECT_EQ(saved->TokenExpiresAt, cfg_.TokenExpiresAt);
}

TEST_F(RootTest, SomeCommandsNeverRefresh) {
  // An hour past expiry, so a command that does refresh would show up in the count.
  ExpireIn(-std::chrono::seconds(3600));
  // Prompts meet the end of input at once, so login and register stop early.
  ASSERT_TRUE(Run({"version"}));
  EXPECT_FALSE(Run({"login", "--password"}));
  EXPECT_FALSE(Run({"register"}));
  EXPECT_EQ(RefreshCalls(), 0);
  // No refresh token or an unparseable expiry: nothing to do either.
  cfg_.TokenExpiresAt = "soon";
  // An expiry that cannot be parsed is treated like none at all: no refresh and no error.
  ASSERT_TRUE(Run({"help"}));
  ExpireIn(-std::chrono::seconds(5));
  cfg_.RefreshToken = "";
  ASSERT_TRUE(Run({"help"}));
  EXPECT_EQ(RefreshCalls(), 0);
}

TEST_F(RootTest, AFailedRefreshEndsWithStatusOneAndOnlyItsMessage) {
  ExpireIn(std::chrono::seconds(10));
  // The server does not know this value, so the refresh is attempted and refused.
  cfg_.RefreshToken = "not-a-refresh-token";
  auto r = Run({"help"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ExitCode(), 1);
  // The whole error output is this one line, with no "Error:" line after it, and help prints
  // nothing.
  EXPECT_EQ(err_.str(), "Session expired. Run `tarvale login` to re-authenticate.\n");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(RootTest, FailedSaveOfRefreshedTokenWarnsAndContinues) {
  ExpireIn(std::chrono::seconds(10));
  // A file where the configuration directory should be makes the save fail.
  ASSERT_EQ(std::system(("rm -rf " + home_ + "/.tarvale && touch " + home_ + "/.tarvale").c_str()), 0);
  // The shell command above also removed the record of seen banners, so without this setting the
  // banner would be printed ahead of the warning.
  cfg_.SSHConfig = config::SSHConfigSettings{};  // chosen: no banner
  ASSERT_TRUE(Run({"help"}));
  EXPECT_NE(cfg_.Token, "old-token");
  // rfind with position 0 tests for a prefix; the rest of the message comes from the system and
  // may vary.
  EXPECT_EQ(err_.str().rfind("warning: could not save refreshed token: create config dir: ", 0), 0u)
      << err_.str();
}

TEST_F(RootTest, VersionReportsTheServer) {
  // Extra arguments are ignored, not rejected.
  ASSERT_TRUE(Run({"version", "extra", "args"}));
  EXPECT_EQ(out_.str(), "  CLI       0.7.0\n  Daemon    not running\n  Server    dev   @ " + cfg_.APIURL + "\n");
  out_.str("");
  // With no address there is no server to ask, and the line says so instead of reporting a
  // failure.
  cfg_.APIURL = "";
  ASSERT_TRUE(Run({"version"}));
  EXPECT_EQ(out_.str(), "  CLI       0.7.0\n  Daemon    not running\n  Server    not configured\n");
}

TEST_F(RootTest, VersionFlagPrintsWhatVersionPrints) {
  ASSERT_TRUE(Run({"version"}));
  // The flags are compared with what the command really printed, so this test needs no change when
  // the layout does.
  const std::string want = out_.str();
  for (const char* flag : {"--version", "-v"}) {
    out_.str("");
    ASSERT_TRUE(Run({flag}));
    EXPECT_EQ(out_.str(), want) << flag;
  }
}

TEST_F(RootTest, AnUnknownFlagGetsSuggestions) {
  auto r = Run({"version", "--jsno"});
  ASSERT_FALSE(r);
  // "--jsno" is close enough to "--json" to be suggested. The second flag resembles nothing, so
  // its message ends after the first line.
  EXPECT_EQ(err_.str(), "Error: unknown flag: --jsno\n\nDid you mean this?\n\t--json\n");
  err_.str("");
  ASSERT_FALSE(Run({"version", "--nothing-like-it"}));
  EXPECT_EQ(err_.str(), "Error: unknown flag: --nothing-like-it\n");
}

TEST_F(RootTest, TheTokenVariableActsLikeTheFlagAndIsNeverRefreshedAway) {
  ExpireIn(-std::chrono::seconds(3600));  // the stored token's expiry, not this one's
  testing::ScopedEnv token("TARVALE_TOKEN", "ci-token");
  ASSERT_TRUE(Run({"help"}));
  // The stored expiry belongs to the stored token, so the hook clears it when the variable
  // supplies another one. With no expiry left, nothing sets off a refresh.
  ASSERT_TRUE(cfg_.TokenExpiresAt.empty());
  EXPECT_EQ(cfg_.Token, "ci-token");
  EXPECT_TRUE(cfg_.IsLoggedIn());
  EXPECT_EQ(RefreshCalls(), 0);
  ASSERT_TRUE(Run({"--token", "flag-token", "help"}));  // the flag wins
  EXPECT_EQ(cfg_.Token, "flag-token");
}

}  // namespace
}  // namespace tarvale::app
