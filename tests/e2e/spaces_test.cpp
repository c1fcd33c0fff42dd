// Space lifecycle end to end against the development server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"

namespace tarvale::e2e {
namespace {

// Runs the client through the life of a space (create, list, stop, resume, fork) and checks its
// exit codes and what lands on standard output as against standard error. gtest builds a new
// fixture for each test, so a test starts with its own server and home, logged in by SetUp.
// Scenario changes how that server behaves and has to be posted before the command it is meant to
// disturb. The expectations keep a space's name alone on standard output, where a script can
// capture it, while progress and errors go to standard error.
class SpacesTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.LoginAs(dev_, "ada@example.com"); }
  void Scenario(const std::string& json) {
    // With -f, curl exits non-zero on an HTTP error status, so a scenario the server refuses is
    // reported here with its JSON instead of showing up later as a puzzling test failure.
    auto r = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d", json, dev_.URL() + "/_dev/scenario"}});
    ASSERT_TRUE(r && r->exit_code == 0) << json;
  }
  DevServerProcess dev_{{"--fixture", TARVALE_DEMO_FIXTURE, "--provision-step-ms", "20"}};
  Home home_;
};

TEST_F(SpacesTest, DetachedCreatePrintsOnlyTheName) {
  auto r = home_.Run({"spaces", "new", "--manifest", "claude-code", "--name", "scratch", "-d"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Compared whole: a progress line straying onto standard output would break a script that
  // captures the name.
  EXPECT_EQ(r.out, "scratch\n");
  EXPECT_NE(r.err.find("Creating session"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("✓  space:ready"), std::string::npos) << r.err;
  // Without a terminal the steps under way have lines of their own too, with
  // no cursor movement.
  EXPECT_NE(r.err.find("\n  ⠋  "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\r"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\33["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Session ready → "), std::string::npos);
  auto list = home_.Run({"spaces", "list"});
  // The blanks on both sides tie the match to the complete name, so a longer name that merely
  // contains it does not count.
  EXPECT_NE(list.out.find(" scratch "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("● ready"), std::string::npos);
}

TEST_F(SpacesTest, FailedProvisioningDoesNotPoll) {
  Scenario(R"({"fail_next_provision": true})");
  auto r = home_.Run({"spaces", "new", "--manifest", "claude-code", "-d"});
  EXPECT_EQ(r.exit_code, 1);
  // No space came up, so there is no name to hand to a script.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("✗  "), std::string::npos) << r.err;
  // A reported failure is final. Polling is for a stream that broke off before giving a result,
  // which is the next test's case.
  EXPECT_EQ(r.err.find("polling"), std::string::npos);
  EXPECT_NE(r.err.find("Error: session "), std::string::npos);
  EXPECT_NE(r.err.find(" did not become ready\n"), std::string::npos) << r.err;
}

TEST_F(SpacesTest, DroppedStreamFallsBackToPolling) {
  // The stream is cut early while provisioning itself goes on, so exit code 0 and the printed name
  // depend on the fallback finding the space ready.
  Scenario(R"({"drop_stream_after": 1})");
  auto r = home_.Run({"spaces", "new", "--manifest", "claude-code", "--name", "polled", "--detach"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "polled\n");
  EXPECT_NE(r.err.find("progress stream dropped — polling the API for the session state"), std::string::npos)
      << r.err;
}

// One space passes through every step, so the order matters: it has to be stopped before resume
// has anything to restore, and the fork clones the resumed space.
TEST_F(SpacesTest, ListStopResumeFork) {
  std::string long_name(40, 'n');
  ASSERT_EQ(home_.Run({"spaces", "new", "--manifest", "claude-code", "--name", long_name, "-d"}).exit_code, 0);
  auto list = home_.Run({"spaces", "list"});
  // The 40-letter name is cut to 27 letters and an ellipsis. This check needs exactly 27 after the
  // blank, and the next one rules out a run of 28 anywhere in the list.
  EXPECT_NE(list.out.find(" " + std::string(27, 'n') + "… "), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find(std::string(28, 'n')), std::string::npos);

  // The full name still finds the space, although the list shows it shortened.
  auto stop = home_.Run({"stop", long_name});
  EXPECT_EQ(stop.out, "✓  Session stopped.\n") << stop.err;
  EXPECT_NE(home_.Run({"spaces", "list"}).out.find("○ stopped  user"), std::string::npos);

  auto resume = home_.Run({"resume", long_name});
  EXPECT_EQ(resume.exit_code, 0) << resume.err;
  // Without --connect, resume follows the same rule as a detached create: the name alone on
  // standard output.
  EXPECT_EQ(resume.out, long_name + "\n");
  EXPECT_NE(resume.err.find("Restoring workspace"), std::string::npos);

  auto fork = home_.Run({"spaces", "fork", long_name, "--manifest", "claude-code", "--name", "copy", "-d"});
  EXPECT_EQ(fork.exit_code, 0) << fork.err;
  EXPECT_EQ(fork.out, "copy\n");
  EXPECT_NE(fork.err.find("Forking session"), std::string::npos);
}

TEST_F(SpacesTest, ArgumentErrorsComeBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"spaces", "new"},
       "Error: a manifest is required to create a session.\n\n  Use --manifest <name-or-id> to specify one.\n"
       "  Run 'tarvale manifests list' to see available manifests\n"},
      {{"spaces", "new", "--mount", "-d", "--manifest", "x"},
       "Error: --mount cannot be combined with --detach — the mount is torn down as soon as the session "
       "disconnects.\n\n  Run 'tarvale spaces mount <id>' against the detached session instead\n"},
      {{"stop"},
       "Error: missing required argument <id>\n\n  <id>  Session ID, name, or unique prefix.\n        Run "
       "'tarvale spaces list' to see your sessions.\n\nRun 'tarvale stop --help' for usage\n"},
      {{"spaces", "resume", "a", "b"},
       "Error: expected 1 argument (id), got 2\n\nRun 'tarvale spaces resume --help' for usage\n"},
      {{"spaces", "new", "--manifest", "nope"}, "Error: no manifest found matching \"nope\"\n"},
  };
  for (const auto& c : cases) {
    auto r = home_.Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // Equality rather than a search, so a progress line printed ahead of the error would fail the
    // case too.
    EXPECT_EQ(r.err, c.err);
  }
  // Without sshfs on the search path, --mount stops before the service is asked.
  auto no_sshfs = home_.Run({"spaces", "new", "--mount", "--manifest", "claude-code"}, {"PATH=/nonexistent"});
  EXPECT_EQ(no_sshfs.err,
            "Error: sshfs not found.\n\nInstall on Linux:\n  apt install sshfs\n  # or: yum install fuse-sshfs\n");
}

// Connecting needs a terminal, which is known before anything is created.
TEST_F(SpacesTest, WithoutATerminalNothingIsCreatedToConnectTo) {
  const std::string before = home_.Run({"spaces", "list"}).out;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"spaces", "new", "--manifest", "claude-code", "--name", "never"},
       "Error: cannot connect without a terminal — use --detach to provision the session and print its name\n"},
      {{"fork", "api-refactor", "--manifest", "claude-code", "--name", "never"},
       "Error: cannot connect without a terminal — use --detach to provision the session and print its name\n"},
      {{"resume", "api-refactor", "--connect"},
       "Error: cannot connect without a terminal — leave out --connect to resume the session and print its name\n"},
  };
  for (const auto& c : cases) {
    auto r = home_.Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The whole listing is compared, so a new space or a changed state would show, not just one
  // called "never".
  EXPECT_EQ(home_.Run({"spaces", "list"}).out, before);
  auto requests = RunProcess({.argv = {"curl", "-sf", dev_.URL() + "/_dev/requests"}});
  ASSERT_TRUE(requests);
  // The list might look the same after resuming a space that was already up, so the server's own
  // record of requests is searched as well.
  EXPECT_EQ(requests->out.find("resume"), std::string::npos) << requests->out;
}

TEST_F(SpacesTest, ShellCompletion) {
  // The last argument is the word being completed; empty means nothing has been typed yet.
  // Candidates come one to a line with a description after a tab, here the state of the space.
  auto spaces = home_.Run({"__complete", "spaces", "stop", ""});
  EXPECT_EQ(spaces.exit_code, 0);
  EXPECT_NE(spaces.out.find("\tready\n"), std::string::npos) << spaces.out;
  EXPECT_NE(spaces.out.find("\tstopped\n"), std::string::npos);
  EXPECT_NE(spaces.out.find("\n:4\n"), std::string::npos);
  // With one id already given, stop takes no more, so no candidates come back and only the closing
  // line is left.
  EXPECT_EQ(home_.Run({"__complete", "spaces", "stop", "x", ""}).out, ":4\n");
  auto manifests = home_.Run({"__complete", "spaces", "new", "--manifest", ""});
  // The candidate is the manifest's id, and its readable name is only the description.
  EXPECT_NE(manifests.out.find("a1f3c5e7-0b2d-4f69-8a1c-3e5b7d9f1a20\tClaude Code\n"), std::string::npos)
      << manifests.out;
}

}  // namespace
}  // namespace tarvale::e2e
