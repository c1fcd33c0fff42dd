// Text from the service reaches the terminal without control characters, and
// printed URLs without passwords: the whole command tree, in-process.
#include <gtest/gtest.h>

#include "apps/cli/commands/spaces.h"
#include "tests/cli_app/in_process_service.h"
#include "tests/cli_app/scripted_server.h"

namespace tarvale::commands {
namespace {

using testing::RunCommand;
using testing::TestContext;

constexpr const char* kHostile = "\x1b]0;owned\a\x1b[2Jweb\r\x1b[1A";

TEST(OutputSafetyTest, NamesChosenByOthersCannotDriveTheTerminal) {
  testing::InProcessService svc;
  TestContext t;
  svc.LoginAs(t, "ada@example.com");
  ASSERT_TRUE(RunCommand(t, {"spaces", "new", "--manifest", "claude-code", "--name", kHostile, "-d"})) << t.err.str();
  EXPECT_EQ(t.out.str(), "\uFFFD]0;owned\uFFFD\uFFFD[2Jweb\uFFFD\uFFFD[1A\n");
  ASSERT_TRUE(RunCommand(t, {"spaces", "list"}));
  EXPECT_NE(t.out.str().find("\uFFFD]0;owned"), std::string::npos) << t.out.str();
  for (const std::string& text : {t.out.str(), t.err.str()}) {
    EXPECT_EQ(text.find_first_of("\x1b\a\r"), std::string::npos) << text;
  }
}

TEST(OutputSafetyTest, TheServicesErrorTextsAreCleanedToo) {
  testing::ScriptedServer srv([](net::HttpRequest&, net::ResponseWriter& w) {
    net::WriteJSON(w, 500, R"({"error":"denied\u001b[2J\u009b1m\nsee the docs"})");
  });
  TestContext t;
  t.cfg.APIURL = srv.URL();
  t.cfg.Token = "t";
  ASSERT_FALSE(RunCommand(t, {"org", "list"}));
  // Line breaks survive; escapes, C0 and C1 alike, do not.
  EXPECT_EQ(t.err.str(), "Error: list orgs: denied\uFFFD[2J\uFFFD1m\nsee the docs\n");
}

TEST(OutputSafetyTest, PrintedURLsHideTheirPassword) {
  TestContext t;
  t.cfg.APIURL = "http://user:s3cret@127.0.0.1:1";
  ASSERT_TRUE(RunCommand(t, {"version"}));
  EXPECT_NE(t.out.str().find("Server    unreachable (http://user:xxxxx@127.0.0.1:1)"), std::string::npos)
      << t.out.str();
  EXPECT_EQ(t.out.str().find("s3cret"), std::string::npos);
}

TEST(MountPathTest, OnlyAPlainSlugBecomesAPath) {
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.Path());
  struct Case {
    std::string slug, want;
  } cases[] = {
      {"web-app_2.0", "web-app_2.0"},
      {"../.config/autostart", "abcd1234"},
      {"..", "abcd1234"},
      {".", "abcd1234"},
      {"", "abcd1234"},
      {"a/b", "abcd1234"},
      {"web\x1b[2J", "abcd1234"},
  };
  for (const auto& c : cases) {
    sdk::Space space;
    space.ID = "abcd1234-0000-4000-8000-000000000001";
    space.Slug = c.slug;
    EXPECT_EQ(defaultMountPath(space), home.Path() + "/tarvale-mounts/" + c.want) << c.slug;
  }
}

}  // namespace
}  // namespace tarvale::commands
