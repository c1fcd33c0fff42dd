// `tarvale config view` and `config set` against real files.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace tarvale::e2e {
namespace {

TEST(ConfigCmdTest, SetValidatesBeforeWriting) {
  Home home;
  // --no-restart is not itself a field, so the command still has nothing to update and fails.
  auto none = home.Run({"config", "set", "--no-restart"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err,
            "Error: no fields to update — pass at least one of --api-url, --gateway-url, --web-origins, --insecure\n");
  // Each row has its arguments and the complete error text. The last one pairs a valid --api-url
  // with a bad --web-origins: the valid half must not be written either.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--api-url", "https://api.example.com/api"},
       "Error: api-url: must be a bare origin with no path, got \"/api\"\n"},
      {{"--gateway-url", "https://gw.example.com"}, "Error: gateway-url: scheme must be ws or wss, got \"https\"\n"},
      {{"--api-url", "https://ok.example", "--web-origins", "nope"},
       "Error: web-origins: not a valid URL: \"nope\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"config", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = home.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    // No file exists in this home, and ReadConfig gives "" for that. The rows share the home, so a
    // write by one would also show up in those after it.
    EXPECT_EQ(home.ReadConfig(), "");  // nothing written
  }
}

TEST(ConfigCmdTest, SetWritesOnlyTheGivenFields) {
  Home home;
  home.WriteConfig(R"({"api_url":"https://old.example","gateway_url":"ws://g","token":"secret-token",
                       "allowed_origins":["https://keep.example"]})");
  // The origins show the clean-up: blanks around them go, the path /p is cut off and port 8443
  // stays. A lone trailing slash on --api-url is accepted and kept, while /api was refused above.
  auto r = home.Run({"config", "set", "--api-url", "https://api.example.com/", "--web-origins",
                     " https://a.example:8443/p , http://b.example ", "--no-restart"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "✓  Wrote ~/.tarvale/config.json\n"
            "  Skipping daemon restart (--no-restart). Change applies on next daemon start.\n");
  // Compared byte for byte, so the order of the keys, the two-blank indent and the absence of a
  // final line feed are all fixed. gateway_url and token pass through unchanged.
  EXPECT_EQ(home.ReadConfig(), R"({
  "api_url": "https://api.example.com/",
  "gateway_url": "ws://g",
  "token": "secret-token",
  "allowed_origins": [
    "https://a.example:8443",
    "http://b.example"
  ]
})");
  // An empty value clears the list, and the key then leaves the file instead of staying as an
  // empty array.
  auto cleared = home.Run({"config", "set", "--web-origins", ""});
  EXPECT_EQ(cleared.out,
            "✓  Wrote ~/.tarvale/config.json\n"
            "  Daemon not running — change will apply on next `tarvale daemon start`.\n");
  EXPECT_EQ(home.ReadConfig().find("allowed_origins"), std::string::npos);
}

TEST(ConfigCmdTest, InsecureOnAndOff) {
  Home home;
  auto on = home.Run({"config", "set", "--insecure", "--no-restart"});
  EXPECT_EQ(on.exit_code, 0);
  EXPECT_EQ(on.err,
            "⚠  TLS certificate verification will be disabled for every future request until you run "
            "`tarvale config set --insecure=false`\n");
  EXPECT_NE(home.ReadConfig().find("\"insecure\": true"), std::string::npos);
  auto off = home.Run({"config", "set", "--insecure=false", "--no-restart"});
  EXPECT_EQ(off.exit_code, 0);
  EXPECT_EQ(off.err.find("will be disabled"), std::string::npos);
  // Switching it off removes the key rather than storing false, which is why the bare word is
  // searched for.
  EXPECT_EQ(home.ReadConfig().find("insecure"), std::string::npos);
}

TEST(ConfigCmdTest, ViewShowsTheFileNeverTheToken) {
  Home home;
  home.WriteConfig(R"({"api_url":"https://api.example.com","gateway_url":"wss://gw.example.com",
                       "token":"secret-token","refresh_token":"secret-refresh",
                       "user":{"id":"u","email":"ada@example.com","name":"Ada","org_id":"o"}})");
  // The override in front of the subcommand must not show up: view prints what the file holds, not
  // the address this run would use.
  auto r = home.Run({"--api-url", "https://other.example", "config", "view"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "\n"
            "  api_url          https://api.example.com\n"
            "  gateway_url      wss://gw.example.com\n"
            "  insecure         no\n"
            "  allowed_origins  (none — only localhost and *." TARVALE_WEB_DOMAIN_TEXT " allowed)\n"
            "  logged in        yes — ada@example.com\n"
            "\n");
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  // This run has no override, so the other address could appear here only if the run above had
  // saved it.
  EXPECT_EQ(home.Run({"config", "show"}).out.find("https://other.example"), std::string::npos);
}

}  // namespace
}  // namespace tarvale::e2e
