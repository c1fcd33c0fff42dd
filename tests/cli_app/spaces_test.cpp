// Resolving spaces and manifests, and the cells and progress lines of space commands.
#include <cstdlib>
#include <ctime>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/cli/commands/format.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "tests/cli_app/in_process_service.h"
#include "tests/cli_app/scripted_server.h"
#include "tests/cli_app/test_context.h"
#include "tests/support/scoped_env.h"

namespace tarvale::commands {
namespace {

using testing::ScriptedServer;
using testing::TestContext;

// Tests space commands at three levels: looking up ids from typed text, drawing table cells and
// progress lines, and running whole commands. The lookups go through a real client to a scripted
// server that serves the list below, whose names, slugs and ids overlap so that one text can fit
// several spaces. The drawing tests write into a test context and compare the bytes. The command
// test makes a space, lists it and stops it on one service, so its steps depend on their order.
constexpr const char* kSpaces = R"([
  {"id":"aaaa1111-0000-4000-8000-000000000001","name":"webapp","slug":"webapp","state":"ready"},
  {"id":"bbbb2222-0000-4000-8000-000000000002","name":"Tools","slug":"WEB","state":"stopped"},
  {"id":"aaaa3333-0000-4000-8000-000000000003","name":"Web","slug":"web-2","state":"provisioning"},
  {"id":"cccc4444-0000-4000-8000-000000000004","name":"data pipeline","slug":"data-pipeline","state":"ready"},
  {"id":"dddd5555-0000-4000-8000-000000000005","name":"Data Lake","slug":"data-lake","state":"error"}
])";

// Serves one list of spaces and one of manifests and answers 404 to the rest. The server comes
// first because the client is built from its address.
class ResolveTest : public ::testing::Test {
 protected:
  ScriptedServer srv_{[](net::HttpRequest& req, net::ResponseWriter& w) {
    if (req.path == "/api/spaces") return net::WriteJSON(w, 200, kSpaces);
    if (req.path == "/api/manifests") {
      return net::WriteJSON(w, 200, R"([{"id":"m-1","name":"Claude Code","slug":"claude-code"},
                                        {"id":"m-2","name":"Claude Lite","slug":"lite"}])");
    }
    net::WriteError(w, 404, "not found");
  }};
  api::Client client_{srv_.URL(), "t", false};
  TestContext t_;
  std::ostringstream &out_ = t_.out, &err_ = t_.err;
};

TEST_F(ResolveTest, Sessions) {
  // An empty want_err means success. "web" equals the slug WEB once case is ignored, and that
  // beats the space named Web and the slugs webapp and web-2, which merely begin with it. "aaaa"
  // begins two ids and no stronger rule settles it, so it is an error and not a guess.
  struct Case {
    std::string arg, want_id, want_err;
  } cases[] = {
      {"web", "bbbb2222-0000-4000-8000-000000000002", ""},          // exact slug, ignoring case
      {"WEBAPP", "aaaa1111-0000-4000-8000-000000000001", ""},       // exact slug beats everything
      {"  data pipeline ", "cccc4444-0000-4000-8000-000000000004", ""},  // exact name, trimmed
      {"aaaa3", "aaaa3333-0000-4000-8000-000000000003", ""},        // id prefix
      {"data l", "dddd5555-0000-4000-8000-000000000005", ""},       // name prefix, any case
      {"AAAA3", "", "no session found matching \"AAAA3\""},          // id prefixes keep case
      {"nothing", "", "no session found matching \"nothing\""},
      {"aaaa", "", "\"aaaa\" is ambiguous (2 matches)"},
      {"ffffffff-0000-4000-8000-00000000000f", "ffffffff-0000-4000-8000-00000000000f", ""},  // no lookup
  };
  for (const auto& c : cases) {
    auto r = resolveSessionID(t_.ctx, client_, c.arg);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << c.arg << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want_id) << c.arg;
    } else {
      ASSERT_FALSE(r) << c.arg;
      EXPECT_EQ(r.error().Message(), c.want_err);
    }
  }
  // Nine cases make eight requests: each lookup fetches the list once, even when it finds nothing.
  EXPECT_EQ(srv_.Seen().size(), std::size(cases) - 1);  // the full id asked nobody
  // Only the ambiguous case writes to the error stream. Its table holds the two candidates with
  // full ids, so one can be copied into the next command.
  EXPECT_EQ(err_.str(),
            "\n  \"aaaa\" matches multiple sessions — be more specific:\n\n"
            " ID                                    NAME    STATE          \n"
            "──────────────────────────────────────────────────────────────\n"
            " aaaa1111-0000-4000-8000-000000000001  webapp  ● ready        \n"
            " aaaa3333-0000-4000-8000-000000000003  Web     ◌ provisioning \n");
}

TEST_F(ResolveTest, ManifestsAndVolumes) {
  // A name, a slug in any case and an id each find a manifest.
  EXPECT_EQ(*resolveManifestID(client_, "Claude Code"), "m-1");
  EXPECT_EQ(*resolveManifestID(client_, "LITE"), "m-2");
  EXPECT_EQ(*resolveManifestID(client_, "m-2"), "m-2");
  // "claude" begins both names and equals neither, so it is refused.
  EXPECT_EQ(resolveManifestID(client_, "claude").error().Message(),
            "\"claude\" matches multiple manifests — be more specific");
  EXPECT_EQ(resolveManifestID(client_, "zzz").error().Message(), "no manifest found matching \"zzz\"");
  // A text that names no space is taken as a raw volume id.
  EXPECT_EQ(*resolveForkVolumeID(t_.ctx, client_, " vol-123 "), "vol-123");
}

TEST(SpaceCellsTest, StateReasonAndTruncation) {
  // t draws without colour and colour draws with 24-bit colour; the rest of the output should be
  // the same.
  TestContext t, colour(ui::ColorProfile::kTrueColor);
  EXPECT_EQ(stateTag(t.ctx, "ready"), "● ready");
  EXPECT_EQ(stateTag(t.ctx, "stopped"), "○ stopped");
  EXPECT_EQ(stateTag(t.ctx, "error"), "● error");
  EXPECT_EQ(stateTag(t.ctx, "resuming"), "◌ resuming");
  sdk::Space s;
  s.State = "stopped";
  // The reason appears only for a stopped space that has one. The third check makes the space
  // ready with "idle" still set, and the dash returns.
  EXPECT_EQ(stopReasonCell(t.ctx, s), "—");
  s.LastStopReason = "idle";
  EXPECT_EQ(stopReasonCell(t.ctx, s), "idle");
  s.State = "ready";
  EXPECT_EQ(stopReasonCell(t.ctx, s), "—");
  // The limit of 28 includes the ellipsis, so 27 characters stay. A text of exactly 28 is left
  // alone.
  EXPECT_EQ(truncate(std::string(40, 'n'), 28), std::string(27, 'n') + "…");
  EXPECT_EQ(truncate(std::string(28, 'n'), 28), std::string(28, 'n'));
  // Table times are local.
  {
    // In a POSIX TZ string the sign is reversed, so XST-5:30 is five and a half hours ahead of
    // UTC: 08:35:09.5 becomes 14:05:09, with the fraction cut.
    testing::ScopedEnv tz("TZ", "XST-5:30");
    EXPECT_EQ(timeCell(*ParseRFC3339("2025-03-07T08:35:09.5Z")), "2025-03-07 14:05:09");
  }
  // The reset follows the dot directly, so the word itself stays uncoloured.
  EXPECT_EQ(stateTag(colour.ctx, "ready"), "\x1b[38;2;52;211;153m●\x1b[0m ready");  // plain colour, not bold
}

TEST(ProgressLineTest, Rendering) {
  // Each line first clears the current one and returns to its start, so a running step is redrawn
  // in place. Finished steps end with a newline, which keeps them on screen. Step names are padded
  // to 16 columns, with two spaces before what follows. A percentage of 0 is printed, while a
  // missing one prints nothing, and an event without a step name writes nothing.
  struct Case {
    sdk::ProgressEvent ev;
    std::string want;
  } cases[] = {
      {{.Step = "volume", .Status = "running"}, "\33[2K\r  ⠋  volume          "},
      {{.Step = "volume", .Status = "running", .Detail = "attaching", .Pct = 40},
       "\33[2K\r  ⠋  volume            attaching  40%"},
      {{.Step = "pull", .Status = "running", .Pct = 0}, "\33[2K\r  ⠋  pull              0%"},
      {{.Step = "pull", .Status = "running", .Detail = "image"}, "\33[2K\r  ⠋  pull              image"},
      {{.Step = "space:ready", .Status = "ready", .Ms = 1234}, "\33[2K\r  ✓  space:ready       1234ms\n"},
      {{.Step = "space:ready", .Status = "ready"}, "\33[2K\r  ✓  space:ready     \n"},
      {{.Step = "pod:start", .Status = "failed", .Error = "no capacity"}, "\33[2K\r  ✗  pod:start         no capacity\n"},
      {{.Step = "dns", .Status = "warning"}, "\33[2K\r  ⚠  dns             \n"},
      {{.Step = "", .Status = "ready"}, ""},
  };
  for (const auto& c : cases) {
    // A new context for each case, so the error stream holds just that case's line.
    TestContext t;
    // Chooses the redrawing form; without a terminal the output takes the plain form tested below.
    t.io.stderr_tty = true;
    printProgressEvent(t.ctx, c.ev);
    EXPECT_EQ(t.err.str(), c.want) << c.ev.Step << " " << c.ev.Status;
  }
}

TEST(ProgressLineTest, WithoutATerminalEachStepAndOutcomeIsWrittenOncePlainly) {
  TestContext t;  // standard error is not a terminal
  // Remembers across calls what was already written, so the same log must be passed for each event
  // of one operation.
  ProgressLog log;
  // Seven events give six lines. The volume step at 70% repeats the detail "attaching" and is
  // skipped, while "mounting" is new and gets a line. The last event carries escape and bell
  // characters in its name and error, and each of them becomes a replacement character.
  for (const sdk::ProgressEvent& ev : std::vector<sdk::ProgressEvent>{
           {.Step = "schedule", .Status = "running", .Detail = "finding a node"},
           {.Step = "volume", .Status = "running", .Detail = "attaching", .Pct = 40},
           {.Step = "volume", .Status = "running", .Detail = "attaching", .Pct = 70},
           {.Step = "volume", .Status = "running", .Detail = "mounting", .Pct = 90},
           {.Step = "volume", .Status = "ready", .Ms = 12},
           {.Step = "dns", .Status = "warning"},
           {.Step = "pod\x1b[2J", .Status = "failed", .Error = "no\x1b]0;owned\acapacity"}}) {
    printProgressEvent(t.ctx, ev, &log);
  }
  // No clear or return codes here, so the output can go to a file or a log.
  EXPECT_EQ(t.err.str(),
            "  ⠋  schedule          finding a node\n"
            "  ⠋  volume            attaching  40%\n"
            "  ⠋  volume            mounting  90%\n"
            "  ✓  volume            12ms\n"
            "  ⚠  dns             \n"
            "  ✗  pod\uFFFD[2J         no\uFFFD]0;owned\uFFFDcapacity\n");
}

// The space commands themselves, in-process against the development server.
class SpaceCommandsTest : public ::testing::Test {
 protected:
  testing::InProcessService svc_;
  TestContext t_;
};

TEST_F(SpaceCommandsTest, CreateListStop) {
  svc_.LoginAs(t_, "ada@example.com");
  ASSERT_TRUE(testing::RunCommand(t_, {"spaces", "new", "--manifest", "claude-code", "--name", "in-proc", "-d"}))
      << t_.err.str();
  EXPECT_EQ(t_.out.str(), "in-proc\n");  // only the name on standard output
  EXPECT_NE(t_.err.str().find("Creating session"), std::string::npos) << t_.err.str();
  EXPECT_NE(t_.err.str().find("Session ready →"), std::string::npos);

  ASSERT_TRUE(testing::RunCommand(t_, {"spaces", "list"}));
  // The spaces around the name match a whole table cell, not part of a longer name.
  EXPECT_NE(t_.out.str().find(" in-proc "), std::string::npos) << t_.out.str();

  // The exact comparison below holds although earlier commands also printed, because RunCommand
  // starts with empty streams.
  ASSERT_TRUE(testing::RunCommand(t_, {"stop", "in-proc"})) << t_.err.str();
  EXPECT_EQ(t_.out.str(), "✓  Session stopped.\n");
  auto missing = testing::RunCommand(t_, {"stop", "no-such-space"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(t_.err.str(), "Error: no session found matching \"no-such-space\"\n");
}

}  // namespace
}  // namespace tarvale::commands
