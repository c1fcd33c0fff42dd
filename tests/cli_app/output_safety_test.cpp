// Text from the service reaches the terminal without control characters, and
// printed URLs without passwords: the whole command tree, in-process.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// A service whose run, deputy and catalogue texts carry escapes (OSC 52
// writes the clipboard): the commands print them inert, and multi-line texts
// keep their line feeds and tabs.
TEST(OutputSafetyTest, RunAndCatalogueTextsCannotDriveTheTerminal) {
  const std::string osc = "\x1b]52;c;cHduZWQ=\a";
  const nlohmann::json run = {{"id", "r1" + osc},          {"status", "failed" + osc},
                              {"runtime", "rt" + osc},     {"space_id", "s1" + osc},
                              {"task", "fix it\n\tnow" + osc}, {"stop_reason", "agent_error" + osc},
                              {"error", "boom\n\tat x" + osc},  {"output", "done\x1b[2J"}};
  const nlohmann::json events[] = {{{"kind", "log"}, {"stream", "stderr"}, {"text", "warn\tx" + osc}},
                                   {{"kind", "assistant"}, {"text", "said\n" + osc + "\n"}},
                                   {{"kind", "complete"}}};
  const nlohmann::json profile = {{"id", "p1"}, {"name", "web"}, {"default_action", "redirect" + osc}};
  testing::ScriptedServer srv([&](net::HttpRequest& req, net::ResponseWriter& w) {
    if (req.path.ends_with("/events")) {
      w.SetStatus(200);
      w.SetHeader("Content-Type", "text/event-stream");
      for (const auto& e : events) w.Stream("data: " + e.dump() + "\n\n");
    } else if (req.path == "/api/deputies/triage/runs") {
      net::WriteJSON(w, 201, nlohmann::json{{"run_id", "r1" + osc}}.dump());
    } else if (req.path == "/api/network-profiles") {
      net::WriteJSON(w, 200, nlohmann::json::array({profile}).dump());
    } else if (req.path == "/api/runs" && req.method == "GET") {
      net::WriteJSON(w, 200, nlohmann::json::array({run}).dump());
    } else {
      net::WriteJSON(w, req.method == "POST" ? 202 : 200, run.dump());
    }
  });
  TestContext t;
  t.cfg.APIURL = srv.URL();
  t.cfg.Token = "t";
  const std::vector<std::vector<std::string>> commands = {
      {"runs", "list"},
      {"runs", "get", "r1"},
      {"runs", "logs", "r1"},
      {"run", "--manifest", "m", "--task", "t", "--follow"},
      {"deputies", "launch", "triage", "--mission", "m\x1b[2J", "--follow"},
      {"network-profiles", "list"},
      {"network-profiles", "get", "web"},
  };
  for (const auto& args : commands) {
    ASSERT_TRUE(RunCommand(t, args)) << args[0] << ": " << t.err.str();
    for (const std::string& text : {t.out.str(), t.err.str()}) {
      EXPECT_EQ(text.find_first_of("\x1b\a\r"), std::string::npos) << args[0] << " " << args[1] << ": " << text;
    }
    if (args[1] == "get" && args[0] == "runs") {
      EXPECT_EQ(t.out.str(),
                "id:      r1\uFFFD]52;c;cHduZWQ=\uFFFD\nstatus:  failed\uFFFD]52;c;cHduZWQ=\uFFFD\n"
                "runtime: rt\uFFFD]52;c;cHduZWQ=\uFFFD\nspace:   s1\uFFFD]52;c;cHduZWQ=\uFFFD\n"
                "task:    fix it\n\tnow\uFFFD]52;c;cHduZWQ=\uFFFD\n"
                "reason:  agent_error\uFFFD]52;c;cHduZWQ=\uFFFD\n"
                "output:  \"done\\u001b[2J\"\n"  // the raw JSON of the output
                "error:   boom\n\tat x\uFFFD]52;c;cHduZWQ=\uFFFD\n");
    }
    if (args[1] == "logs") {
      EXPECT_EQ(t.out.str().rfind("! warn\tx\uFFFD]52;c;cHduZWQ=\uFFFD\nsaid\n\uFFFD]52;c;cHduZWQ=\uFFFD\n", 0), 0u)
          << t.out.str();
    }
  }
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
