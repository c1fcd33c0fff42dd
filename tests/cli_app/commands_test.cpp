/*
 * Feeds fixed inputs to the command-line client's URL validators, web-origin parser, origin
 * recorder and slug maker, then lets a browser login time out. The table tests compare exact
 * results and exact error text, so changing a message means changing its row. Only the login test
 * touches the process environment, and it does so through scoped overrides on a temporary home. No
 * test leaves state for another, so their order doesn't matter.
 */
#include "apps/cli/commands/login.h"
#include "apps/cli/commands/orgs.h"
#include "apps/cli/ui/output.h"
#include "libs/base/atomic_file.h"
#include "tests/cli_app/test_context.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "apps/cli/commands/validate.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

namespace tarvale::commands {
namespace {

TEST(ValidateTest, APIURL) {
  struct Case {
    std::string in, err;  // empty err = accepted
  } cases[] = {
      {"https://api.example.com", ""},
      {"https://api.example.com:8443", ""},
      {"https://api.example.com/", ""},
      {"HTTP://api.example.com", ""},
      {"http://127.0.0.1:8080", ""},
      {"", "api-url cannot be empty"},
      {"api.example.com", "api-url: not a valid URL: \"api.example.com\""},
      {"localhost:8080", "api-url: not a valid URL: \"localhost:8080\""},
      {"https://", "api-url: not a valid URL: \"https://\""},
      {"ftp://api.example.com", "api-url: scheme must be http or https, got \"ftp\""},
      {"wss://api.example.com", "api-url: scheme must be http or https, got \"wss\""},
      {"https://api.example.com/api", "api-url: must be a bare origin with no path, got \"/api\""},
      {"https://api.example.com//", "api-url: must be a bare origin with no path, got \"//\""},
      {"https://api.example.com?x=1", "api-url: must be a bare origin with no query or fragment: \"https://api.example.com?x=1\""},
      {"https://api.example.com/#top", "api-url: must be a bare origin with no query or fragment: \"https://api.example.com/#top\""},
  };
  for (const auto& c : cases) {
    auto r = validateAPIURL(c.in);
    if (c.err.empty()) {
      // GoogleTest evaluates the streamed message only on failure, so error() isn't called on a
      // successful result.
      EXPECT_TRUE(r) << c.in << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// The same origin rules as for the API URL, but with ws and wss as the accepted schemes and the
// other setting's name in the messages.
TEST(ValidateTest, GatewayURL) {
  EXPECT_TRUE(validateGatewayURL("wss://gw.example.com"));
  EXPECT_TRUE(validateGatewayURL("ws://localhost:8081/"));
  EXPECT_EQ(validateGatewayURL("https://gw.example.com").error().Message(),
            "gateway-url: scheme must be ws or wss, got \"https\"");
  EXPECT_EQ(validateGatewayURL("").error().Message(), "gateway-url cannot be empty");
  EXPECT_EQ(validateGatewayURL("wss://gw.example.com/connect").error().Message(),
            "gateway-url: must be a bare origin with no path, got \"/connect\"");
}

// Splits on commas, trims each piece and skips blank ones, so the first input gives two origins
// from three pieces. A path is cut off here, whereas validateAPIURL rejects it.
TEST(ValidateTest, WebOrigins) {
  auto two = parseWebOrigins("  https://app.example.com:8443/path , , http://localhost:3000  ");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::string>{"https://app.example.com:8443", "http://localhost:3000"}));
  EXPECT_TRUE(parseWebOrigins("   ")->empty());
  // Duplicates and default ports are kept as typed, unlike in rememberAPIOrigin.
  EXPECT_EQ(*parseWebOrigins("https://a.example:443,https://a.example:443"),
            (std::vector<std::string>{"https://a.example:443", "https://a.example:443"}));
  // One bad entry fails the whole list, even after a good one.
  EXPECT_EQ(parseWebOrigins("https://ok.example, nope").error().Message(), "web-origins: not a valid URL: \"nope\"");
  EXPECT_EQ(parseWebOrigins("ftp://x.example").error().Message(),
            "web-origins: scheme must be http or https, got \"ftp\" in \"ftp://x.example\"");
}

// A default port is dropped (443 for https, 80 for http) and any other is kept, so 8443 stays.
// Loopback hosts and text that isn't a URL leave the list empty without an error.
TEST(ValidateTest, RememberAPIOrigin) {
  struct Case {
    std::string api_url;
    std::vector<std::string> want;
  } cases[] = {
      {"https://api.example.com", {"https://api.example.com"}},
      {"https://api.example.com:443", {"https://api.example.com"}},
      {"http://api.example.com:80", {"http://api.example.com"}},
      {"https://api.example.com:8443", {"https://api.example.com:8443"}},
      {"https://[2001:db8::1]:443", {"https://[2001:db8::1]"}},
      {"http://localhost:8080", {}},
      {"http://127.0.0.1:9", {}},
      {"http://[::1]:9", {}},
      {"not a url", {}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.APIURL = c.api_url;
    rememberAPIOrigin(cfg);
    rememberAPIOrigin(cfg);  // a second login adds nothing
    EXPECT_EQ(cfg.AllowedOrigins, c.want) << c.api_url;
  }
}

}  // namespace
}  // namespace tarvale::commands

namespace tarvale::commands {
namespace {

TEST(SlugifyTest, Names) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Acme Inc", "acme-inc"},
      {"  --Hello,   World!! ", "hello-world"},
      {"Élan Vital", "lan-vital"},
      {"Café 42", "caf-42"},
      {"!!!", ""},
      {"İstanbul", "i-stanbul"},
      {"\xe2\x84\xaa" "elvin", "kelvin"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugifyName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarvale::commands

namespace tarvale::commands {
namespace {

TEST(BrowserLoginTest, GivesUpWhenNoCallbackComes) {
  // Declared first so that it is destroyed last, after both environment overrides that point into
  // it.
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.Path());
  testing::ScopedEnv path_env("PATH", home.Path());  // no xdg-open: the printed URL is all there is
  testing::TestContext t;
  auto& cfg = t.cfg;
  auto& out = t.out;
  auto& err = t.err;
  cfg.APIURL = "https://api.example.com";
  // The wait is cut to 50 ms to keep the test quick. The message below still says 5 minutes
  // because its text is fixed, not computed from this argument.
  auto r = loginWithBrowser(t.ctx, std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "login timed out after 5 minutes");
  EXPECT_EQ(out.str(), "  Opening browser for login...\n");
  // Only the part before the port's value is compared.
  EXPECT_NE(err.str().find("https://api.example.com/api/auth/cli-login?port="), std::string::npos);
  EXPECT_TRUE(cfg.Token.empty());
  EXPECT_FALSE(ReadFile(home.Path() + "/.tarvale/config.json"));  // nothing saved
}

}  // namespace
}  // namespace tarvale::commands
