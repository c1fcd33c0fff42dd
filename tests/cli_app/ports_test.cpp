// The ports listing: in-process against the development server, and the
// HOST column of forwarded ports.
#include <gtest/gtest.h>

#include "apps/cli/commands/ports.h"
#include "tests/cli_app/in_process_service.h"

namespace tarvale::commands {
namespace {

TEST(PortsTest, ListShowsTheSpacesPorts) {
  testing::InProcessService svc;
  testing::TestContext t;
  svc.LoginAs(t, "ada@example.com");
  ASSERT_TRUE(testing::RunCommand(t, {"ports", "list", "api-refactor"})) << t.err.str();
  EXPECT_EQ(t.out.str(),
            "\n"
            " PORT  PROTO     PROCESS  \n"
            "──────────────────────────\n"
            " 3000  http      node     \n"
            " 5432  tcp       postgres \n"
            " 8443  probing…  caddy    \n"
            "\n");
  auto stopped = testing::RunCommand(t, {"ports", "list", "notebook-cleanup"});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(t.err.str().rfind("Error: get ports: ", 0), 0u) << t.err.str();
}

TEST(PortsTest, HostColumnMarksRemappedPorts) {
  testing::TestContext t(ui::ColorProfile::kTrueColor);
  std::vector<sdk::PortInfo> ports = {{3000, 1, "node", "http"}, {5432, 2, "", ""}, {9000, 3, "x", ""}};
  std::map<int64_t, int> forwarded = {{3000, 3000}, {5432, 5433}};
  printPortsTable(t.ctx, ports, &forwarded);
  const std::string& out = t.out.str();
  EXPECT_NE(out.find("\x1b[38;2;124;124;247m→\x1b[0m :3000"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[38;2;245;181;68m→ ⚠\x1b[0m :5433"), std::string::npos) << out;
  EXPECT_NE(out.find("HOST"), std::string::npos);

  testing::TestContext empty;
  printPortsTable(empty.ctx, {}, nullptr);
  EXPECT_EQ(empty.out.str(), "  No ports listening inside the pod.\n");
}

}  // namespace
}  // namespace tarvale::commands
