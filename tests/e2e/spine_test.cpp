// The client's entry point end to end: help layout, configuration loading,
// global flags and `version` against a real development server.
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/base/atomic_file.h"
#include "tests/e2e/harness.h"

namespace tarvale::e2e {
namespace {

// Covers what happens around every command: help, configuration loading, global flags, the token
// refresh that comes before a command, and `version`, which has to report on a server whether or
// not it can be reached. Each test makes its own Home and starts a server only if it needs one, so
// most configurations are written by hand with WriteConfig instead of by a login. The help text
// here is compared byte for byte, so a command or global flag that is added, reordered or reworded
// has to be changed here too.
constexpr const char* kRootHelp = R"(Manage Tarvale spaces, credentials and integrations from the command line.

Usage:
  tarvale [flags] [command]

Commands:
  login             Log in to Tarvale
  register          Create a new Tarvale account
  logout            Log out: remove the stored tokens
  org               Manage organizations
  member            Manage members of the active org
  invite            Manage invitations for the active org
  api-key           Manage org-scoped API keys
  spaces            Manage sessions
  run               Start a headless run
  runs              Manage headless runs
  deputies          Work with deputies — standing workers that run missions
  stop              Stop a session
  resume            Resume a stopped session on fresh compute (restores the workspace)
  fork              Create a new session from a clone of an existing session's workspace
  credentials       Manage stored credentials
  manifests         Manage manifests
  network-profiles  Manage network profiles
  tool-policies     Manage tool policies
  skills            Manage agent skills
  integrations      List available integrations and their connection status
  ports             Manage pod ports
  daemon            Manage the tarvale background daemon
  ssh-config        Manage the Tarvale SSH config (VS Code Remote-SSH host picker integration)
  config            View and change persistent CLI/daemon configuration
  upgrade           Update the tarvale CLI to the latest compatible version
  completions       Manage shell completions
  version           Print the CLI, daemon, and API server versions
  help              Help about any command

Flags:
      --api-url string   Override API base URL (default from config)
  -h, --help             help for tarvale
      --insecure         Skip TLS certificate verification (like curl -k). Only use against a server you trust — see 'tarvale config set --insecure' to persist it.
      --token string     Override authentication token
  -v, --version          version for tarvale

Use "tarvale [command] --help" for more information.
)";

TEST(SpineTest, RootHelpLayout) {
  Home home;
  // Only the first element names its type. The loop's list type is deduced from it, and the bare
  // braces after it are converted to the same vector.
  for (auto args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
    auto r = home.Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kRootHelp) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.err, "");
  }
}

TEST(SpineTest, HelpCommandAndHelpFlagAgree) {
  Home home;
  auto a = home.Run({"help", "version"});
  auto b = home.Run({"version", "-h"});
  EXPECT_EQ(a.out, b.out);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The other tests use the same idiom.
  EXPECT_EQ(a.out.rfind("Prints three versions side-by-side so you can spot drift:\n", 0), 0u);
  // The command's own flags come first, and the global ones follow under a heading of their own.
  EXPECT_NE(a.out.find("Usage:\n  tarvale version [flags]\n\nFlags:\n  -h, --help   help for version\n"
                       "      --json   Print the records as JSON\n\nGlobal Flags:\n"),
            std::string::npos)
      << a.out;
}

TEST(SpineTest, UnknownCommandSuggests) {
  Home home;
  auto r = home.Run({"verison"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"verison\" for \"tarvale\"\n\nDid you mean this?\n\tversion\n\n"
            "Run 'tarvale --help' for usage.\n");
  // A mistyped flag gets the bare error, with neither a suggestion nor the usage hint that a
  // mistyped command gets.
  auto flag = home.Run({"version", "--nope"});
  EXPECT_EQ(flag.exit_code, 1);
  EXPECT_EQ(flag.err, "Error: unknown flag: --nope\n");
}

TEST(SpineTest, DamagedConfigStopsEveryInvocation) {
  Home home;
  home.WriteConfig("{\"api_url\": ");
  // Help is in the list on purpose: the configuration is read before the command is chosen, so
  // even commands that need nothing from it stop here.
  for (auto args : {std::vector<std::string>{"version"}, {"--help"}, {}, {"help"}}) {
    auto r = home.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Only the beginning is fixed, because the parser's own description of the damage follows it.
    EXPECT_EQ(r.err.rfind("✗  error loading config: parse config: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(home.ReadConfig(), "{\"api_url\": ");  // nothing rewritten
}

TEST(SpineTest, VersionAgainstTheServer) {
  DevServerProcess dev({"--version-text", "1.4.2"});
  Home home;
  auto none = home.Run({"version"});
  // The version macro is a string literal, joined to its neighbours at compile time, so the
  // expected text follows the build.
  EXPECT_EQ(none.out, "  CLI       " TARVALE_VERSION_TEXT "\n  Daemon    not running\n  Server    not configured\n");
  EXPECT_EQ(none.exit_code, 0);

  // The raw strings close around the URL, giving {"api_url": "<url>", "gateway_url": ""}.
  home.WriteConfig(R"({"api_url": ")" + dev.URL() + R"(", "gateway_url": ""})");
  auto up = home.Run({"version"});
  EXPECT_EQ(up.exit_code, 0);
  EXPECT_NE(up.out.find("  Server    1.4.2   @ " + dev.URL() + "\n"), std::string::npos) << up.out;

  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once. An unreachable server is a finding to report, not a failure, hence exit code 0.
  auto down = home.Run({"version", "--api-url", "http://127.0.0.1:1"});
  EXPECT_EQ(down.exit_code, 0);
  EXPECT_NE(down.out.find("  Server    unreachable (http://127.0.0.1:1)\n"), std::string::npos);
  // The override is for this invocation only.
  EXPECT_NE(home.ReadConfig().find(dev.URL()), std::string::npos);
}

// The client keeps its state in ~/.tarvale, made when first needed, but a
// HOME that names no directory is not made up (as root, anywhere at all).
TEST(SpineTest, OnlyTheStateDirectoryIsCreatedAndOnlyInAnExistingHome) {
  Home home;
  const std::string missing = home.Path() + "/missing";
  // Started directly rather than through Home, since HOME has to point at a path that does not
  // exist. The command must still succeed without a place for its state.
  auto r = RunProcess({.argv = {TARVALE_BIN, "version"},
                       .env = std::vector<std::string>{"HOME=" + missing + "/x", "PATH=/usr/bin:/bin", "NO_COLOR=1"},
                       .timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  // HOME is two levels deep in nothing, missing/x. Looking for the upper level catches the
  // creation of either one, since x cannot exist without it.
  EXPECT_NE(::access(missing.c_str(), F_OK), 0);

  EXPECT_EQ(home.Run({"version"}).exit_code, 0);
  // ReadFile gives an empty result when it cannot read the file, so this checks that the state
  // file was made.
  EXPECT_TRUE(ReadFile(home.Path() + "/.tarvale/cli-state.json"));
}

TEST(SpineTest, CertificatesAreVerifiedUnlessInsecure) {
  DevServerProcess dev({"--tls"});
  ASSERT_EQ(dev.URL().rfind("https://", 0), 0u);
  Home home;
  home.WriteConfig(R"({"api_url": ")" + dev.URL() + R"(", "gateway_url": "ws://g"})");
  auto strict = home.Run({"version"});
  // A certificate that fails verification counts as an unreachable server; `version` keeps its
  // layout and prints nothing on standard error.
  EXPECT_NE(strict.out.find("Server    unreachable"), std::string::npos) << strict.out;
  EXPECT_EQ(strict.err, "");
  auto lax = home.Run({"version", "--insecure"});
  EXPECT_NE(lax.out.find("Server    dev   @ " + dev.URL()), std::string::npos) << lax.out;
  // The warning has to be the whole of standard error, and it stays off standard output, where the
  // records are.
  EXPECT_EQ(lax.err, "⚠  TLS certificate verification is disabled (--insecure)\n");
}

TEST(SpineTest, FailedPreRefreshEndsTheCommand) {
  DevServerProcess dev;
  Home home;
  // The access token expired in 2020 and the refresh token is invalid, so the client has to
  // attempt a refresh and the server has to refuse it.
  home.WriteConfig(R"({"api_url": ")" + dev.URL() +
                   R"(", "gateway_url": "ws://g", "token": "t", "token_expires_at": "2020-01-01T00:00:00Z",
                   "refresh_token": "not-a-valid-token"})");
  // Help needs no server, which shows that the refresh runs ahead of the command and that its
  // failure ends the invocation.
  auto r = home.Run({"help"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Session expired. Run `tarvale login` to re-authenticate.\n");
  // version never refreshes, so it still works.
  EXPECT_EQ(home.Run({"version"}).exit_code, 0);
}

}  // namespace
}  // namespace tarvale::e2e
