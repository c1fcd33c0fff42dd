// --json on the list and get commands: one JSON value on standard output and
// nothing else, the service's records with their own keys.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"
#include "tests/e2e/net_helpers.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;

TEST(JsonOutputTest, ListsAndGetsPrintTheRecords) {
  DevServerProcess dev{{"--fixture", TARVALE_DEMO_FIXTURE}};
  Home home;
  home.LoginAs(dev, "ada@example.com");
  // A running daemon for its status and the SSH-config writer's; `ports
  // list` then also knows the daemon's tunnels, which stay off the JSON.
  const std::string daemon_dir = std::string(TARVALE_DAEMON_BIN).substr(0, std::string(TARVALE_DAEMON_BIN).rfind('/'));
  struct Daemon {
    const Home& home;
    std::vector<std::string> env;
    ~Daemon() { (void)home.Run({"daemon", "stop"}, env); }
  } daemon{home, {"PATH=" + daemon_dir + ":/usr/bin:/bin"}};
  ASSERT_EQ(home.Run({"daemon", "start"}, daemon.env).exit_code, 0);
  ASSERT_EQ(home.Run({"ports", "forward", "--background", kSpace, std::to_string(FreePort())}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    bool array;
    std::string key, value;  // one record (the first, for a list) has key = value
  } cases[] = {
      {{"spaces", "list"}, true, "slug", "api-refactor"},
      {{"org", "list"}, true, "", ""},
      {{"org", "show"}, false, "", ""},
      {{"member", "list"}, true, "email", "ada@example.com"},
      {{"invitation", "list"}, true, "", ""},
      {{"api-key", "list"}, true, "", ""},
      {{"credentials", "list"}, true, "", ""},
      {{"runs", "list"}, true, "", ""},
      {{"deputies", "list"}, true, "", ""},
      {{"manifests", "list"}, true, "", ""},
      {{"manifests", "get", "claude-code"}, false, "name", "Claude Code"},
      {{"network-profiles", "list"}, true, "", ""},
      {{"tool-policies", "list"}, true, "", ""},
      {{"skills", "list"}, true, "", ""},
      {{"integrations"}, true, "", ""},
      {{"spaces", "ls"}, true, "slug", "api-refactor"},
      {{"deputies", "missions", "pr-sweeper"}, true, "", ""},
      {{"version"}, false, "cli", TARVALE_VERSION_TEXT},
      {{"config", "view"}, false, "api_url", dev.URL()},
      {{"spaces", "new", "--manifest", "claude-code", "--name", "made", "-d"}, false, "name", "made"},
      {{"ports", "list", kSpace}, true, "", ""},
      {{"daemon", "status"}, false, "version", TARVALE_VERSION_TEXT},
      {{"ssh-config", "status"}, false, "user_config", home.Path() + "/.ssh/config"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto r = home.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto value = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << "not one JSON value: " << r.out;
    EXPECT_EQ(value.is_array(), c.array) << r.out;
    EXPECT_EQ(value.is_object(), !c.array) << r.out;
    if (!c.key.empty()) {
      const auto& record = c.array ? value.at(0) : value;
      EXPECT_EQ(record.value(c.key, ""), c.value) << r.out;
    }
  }
  // The token never shows.
  auto view = home.Run({"config", "view", "--json"});
  EXPECT_EQ(view.out.find(nlohmann::json::parse(home.ReadConfig())["token"].get<std::string>()), std::string::npos);
  // An empty list is an empty array, not the table's message.
  Home fresh;
  fresh.LoginAs(dev, "ben@example.com");
  auto none = fresh.Run({"credentials", "list", "--json"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "[]\n");
  // A daemon that does not run keeps nothing.
  auto stopped = fresh.Run({"daemon", "status", "--json"});
  EXPECT_EQ(nlohmann::json::parse(stopped.out, nullptr, false),
            nlohmann::json({{"running", false}, {"installed", false}, {"sessions", nlohmann::json::array()},
                            {"tunnels", nlohmann::json::array()}, {"mounts", nlohmann::json::array()}}))
      << stopped.out;
}

}  // namespace
}  // namespace tarvale::e2e
