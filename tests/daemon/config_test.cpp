/*
 * Checks how the daemon's settings are put together from defaults, the JSON file in the home
 * directory and environment overrides, and which API URLs are accepted. The load tests point HOME
 * at a temporary directory and set both overrides up front, so each test decides only what the
 * file holds before it calls Load.
 */
#include "apps/daemon/config/config.h"

#include <gmock/gmock.h>

#include "libs/base/atomic_file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tarvale::daemon::config {
namespace {

TEST(DaemonConfigTest, APIURLMustBeABareHttpOrigin) {
  struct Case {
    const char* url;
    const char* error;  // "" when accepted
  } cases[] = {
      {"http://localhost:8080", ""},
      {"https://api.example.com/", ""},
      {"https://api.example.com/api", "api_url: must be a bare origin with no path, got \"https://api.example.com/api\""},
      {"ftp://api.example.com", "api_url: scheme must be http or https, got \"ftp\""},
      {"https://api.example.com/?x=1", "api_url: must be a bare origin with no query or fragment: \"https://api.example.com/?x=1\""},
      {"https://api.example.com#top", "api_url: must be a bare origin with no query or fragment: \"https://api.example.com#top\""},
      {"not a url", "api_url: not a valid URL: \"not a url\""},
  };
  // A lone trailing slash still counts as bare, but a longer path, a query or a fragment is
  // refused with its own message.
  for (const auto& c : cases) {
    auto r = validateAPIURL(c.url);
    EXPECT_EQ(r ? "" : r.error().Message(), c.error) << c.url;
  }
}

// home_ comes first because the variables below it are built from its path; it is also destroyed
// last, after the environment has been put back.
class DaemonConfigLoadTest : public ::testing::Test {
 protected:
  void Write(const std::string& json) {
    // The temporary home starts without the settings directory, so it has to exist before the file
    // is written.
    ASSERT_TRUE(MkdirAll(home_.Path() + "/.tarvale", 0700));
    ASSERT_TRUE(WriteFileAtomic(home_.Path() + "/.tarvale/config.json", json, 0600));
  }
  testing::TempDir home_;
  testing::ScopedEnv env_home_{"HOME", home_.Path()};
  testing::ScopedEnv api_{"TARVALE_API_URL", "http://127.0.0.1:9"};
  testing::ScopedEnv sock_{"TARVALE_DAEMON_SOCK", home_.Path() + "/other.sock"};
};

TEST_F(DaemonConfigLoadTest, WithoutAFileOnlyTheDefaultsCount) {
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->file.APIURL, "http://localhost:8080");  // the environment is not read
  // The socket override is set too, yet the path under the home directory wins while there is no
  // file.
  EXPECT_EQ(cfg->SocketPath, home_.Path() + "/.tarvale/daemon.sock");
  EXPECT_EQ(cfg->PIDFile, home_.Path() + "/.tarvale/daemon.pid");
  EXPECT_EQ(cfg->WebPort, 6820);
  EXPECT_FALSE(cfg->file.IsLoggedIn());
}

TEST_F(DaemonConfigLoadTest, TheFileGetsDefaultsAndOverrides) {
  // The file names neither URL nor socket, so those values must come from elsewhere: both
  // overrides now apply, and GatewayURL falls back to its default.
  Write(R"({"token":"t","ssh_config":{"enabled":true}})");
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->file.APIURL, "http://127.0.0.1:9");
  EXPECT_EQ(cfg->file.GatewayURL, "ws://localhost:8081");
  EXPECT_EQ(cfg->SocketPath, home_.Path() + "/other.sock");
  EXPECT_TRUE(cfg->SSHConfigEnabled());
}

TEST_F(DaemonConfigLoadTest, BadFilesAndURLsFail) {
  Write("{not json");
  auto r = Load();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("parse config: "));

  Write(R"({"api_url":"https://api.example.com/v1"})");
  // Blanks the fixture's valid override so that the URL checked is the one in the file.
  testing::ScopedEnv no_override{"TARVALE_API_URL", ""};
  r = Load();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("must be a bare origin with no path"));
}

}  // namespace
}  // namespace tarvale::daemon::config
