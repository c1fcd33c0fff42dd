// The organisation commands run in-process on a test context.
#include <gtest/gtest.h>

#include "libs/config/config.h"
#include "tests/cli_app/in_process_service.h"

namespace tarvale::commands {
namespace {

using testing::InProcessService;
using testing::RunCommand;
using testing::TestContext;

constexpr const char* kAcme = "7d0c8a52-3f4e-4c1b-9a6d-2e8f10b3c501";

class OrgCommandsTest : public ::testing::Test {
 protected:
  InProcessService svc_;
  TestContext t_;
  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.Path()};  // where switch saves
  testing::ScopedEnv tz_{"TZ", "UTC"};
};

TEST_F(OrgCommandsTest, NeedsALogin) {
  auto r = RunCommand(t_, {"org", "list"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ExitCode(), 1);
  EXPECT_EQ(t_.err.str(), "Error: not logged in — run: tarvale login\n");
  EXPECT_EQ(t_.out.str(), "");
}

TEST_F(OrgCommandsTest, ListShowSwitch) {
  svc_.LoginAs(t_, "ben@example.com");
  ASSERT_TRUE(RunCommand(t_, {"org", "list"})) << t_.err.str();
  EXPECT_NE(t_.out.str().find(" *       Ben's Lab      bens-lab       owner   c2b7e1d4 "), std::string::npos)
      << t_.out.str();
  EXPECT_NE(t_.out.str().find("         Acme Robotics  acme-robotics  member  7d0c8a52 "), std::string::npos);

  ASSERT_TRUE(RunCommand(t_, {"org", "show", "bens-lab"}));
  EXPECT_EQ(t_.out.str(),
            "Name:     Ben's Lab\nSlug:     bens-lab\nPlan:     free\nID:       c2b7e1d4-5a68-4f93-8e21-6d4c0f9a7b12\n"
            "Created:  2025-02-03 17:05:12 +0000 UTC\n");

  ASSERT_TRUE(RunCommand(t_, {"org", "switch", "7d0c"})) << t_.err.str();
  EXPECT_EQ(t_.out.str(), "✓  Switched to 7d0c (role=member).\n");
  EXPECT_EQ(t_.cfg.ActiveOrgID(), kAcme);  // the invocation's record and the file agree
  auto saved = config::Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ActiveOrgID(), kAcme);
  EXPECT_EQ(saved->Token, t_.cfg.Token);
}

TEST_F(OrgCommandsTest, ColoursFollowTheContextsProfile) {
  TestContext colour(ui::ColorProfile::kTrueColor);
  svc_.LoginAs(colour, "ben@example.com");
  ASSERT_TRUE(RunCommand(colour, {"org", "list"}));
  EXPECT_NE(colour.out.str().find("\x1b[1;38;2;52;211;153m*\x1b[0m"), std::string::npos);  // the active org
  svc_.LoginAs(t_, "ben@example.com");
  ASSERT_TRUE(RunCommand(t_, {"org", "list"}));
  EXPECT_EQ(t_.out.str().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tarvale::commands
