/*
 * Pins the exact help text for the root, a group and leaf commands. Most tests build a fresh
 * TestApp, run an argument list through it and compare what was captured in its out stream. The
 * last test builds a bare Command and reads UsageString directly. Names, defaults and descriptions
 * come from the TestApp constructor, so a change there also changes the expected text here.
 */
#include <gtest/gtest.h>

#include "libs/cli/command.h"
#include "tests/cli/test_app.h"

namespace tarvale::cli {
namespace {

using testing::TestApp;

// The longest sub-command name is the hidden "internal-diagnostics" with 20 characters, so
// descriptions start 22 columns after the names do. Neither that command nor the deprecated "sync"
// is listed.
TEST(HelpTest, RootListsCommandsAndPersistentFlagsAsItsOwn) {
  TestApp app;
  ASSERT_TRUE(app.Run({"--help"}));
  // Padding follows the longest name among all sub-commands, hidden ones too.
  EXPECT_EQ(app.out.str(),
            "Tarvale manages spaces from the command line.\n"
            "\n"
            "Usage:\n"
            "  tarvale [flags] [command]\n"
            "\n"
            "Commands:\n"
            "  spaces                Manage spaces\n"
            "  login                 Log in\n"
            "  help                  Help about any command\n"
            "\n"
            "Flags:\n"
            "  -h, --help               help for tarvale\n"
            "      --timeout duration   request timeout (default 15m0s)\n"
            "      --token token        API token to use\n"
            "  -v, --verbose            verbose output\n"
            "\n"
            "Use \"tarvale [command] --help\" for more information.\n");
}

TEST(HelpTest, LeafShowsLocalAndGlobalFlags) {
  TestApp app;
  // "space" is an alias, yet the usage line prints the real name "spaces". Flags inherited from
  // the root move to their own section, and each section is aligned by itself.
  ASSERT_TRUE(app.Run({"space", "list", "-h"}));
  EXPECT_EQ(app.out.str(),
            "List spaces\n"
            "\n"
            "Usage:\n"
            "  tarvale spaces list [flags]\n"
            "\n"
            "Flags:\n"
            "  -a, --all             include archived\n"
            "  -f, --format string   output format (default \"table\")\n"
            "  -h, --help            help for list\n"
            "      --limit count     maximum count of spaces (default 20)\n"
            "\n"
            "Global Flags:\n"
            "      --timeout duration   request timeout (default 15m0s)\n"
            "      --token token        API token to use\n"
            "  -v, --verbose            verbose output\n"
            "\n"
            "Use \"tarvale spaces list [command] --help\" for more information.\n");
}

TEST(HelpTest, ExamplesFollowFlagsAndHeadingsAreStyled) {
  TestApp app;
  // The style function receives the heading with its colon, so the brackets enclose "Usage:" as a
  // whole. The closing line is not styled.
  app.root->SetHeadingStyle([](std::string_view h) { return "<" + std::string(h) + ">"; });
  // This goes through the help command instead of the --help flag. The long description replaces
  // the short one, and "[flags]" is appended because the command's own usage text lacks it.
  ASSERT_TRUE(app.Run({"help", "spaces", "create"}));
  EXPECT_EQ(app.out.str(),
            "Create a space with the given name.\n"
            "\n"
            "<Usage:>\n"
            "  tarvale spaces create <name> [flags]\n"
            "\n"
            "<Flags:>\n"
            "  -h, --help                help for create\n"
            "  -l, --label stringArray   labels to set\n"
            "      --private             members only\n"
            "      --public              anyone can read\n"
            "\n"
            "<Global Flags:>\n"
            "      --timeout duration   request timeout (default 15m0s)\n"
            "      --token token        API token to use\n"
            "  -v, --verbose            verbose output\n"
            "\n"
            "<Examples:>\n"
            "  tarvale spaces create demo --public\n"
            "\n"
            "Use \"tarvale spaces create [command] --help\" for more information.\n");
}

TEST(HelpTest, GroupUsesMinimumPaddingAndKeepsRegistrationOrder) {
  TestApp app;
  // The group has no run function, so calling it without a sub-command prints its help.
  ASSERT_TRUE(app.Run({"spaces"}));
  const std::string help = app.out.str();
  // The cut falls just before the newline that precedes "Flags:", so the last command row keeps
  // its line end. The longest name, "create", has only 6 letters, but descriptions still start 13
  // columns after the names.
  EXPECT_EQ(help.substr(0, help.find("\nFlags:")),
            "Manage spaces\n"
            "\n"
            "Usage:\n"
            "  tarvale spaces [flags] [command]\n"
            "\n"
            "Commands:\n"
            "  list         List spaces\n"
            "  create       Create a space\n");
}

TEST(HelpTest, UseLineKeepsExplicitFlagsMarker) {
  TestApp app;
  ASSERT_TRUE(app.Run({"login", "--help"}));
  // The line breaks on both sides pin the whole usage line, so a second "[flags]" appended to it
  // would fail the test.
  EXPECT_NE(app.out.str().find("\n  tarvale login [flags] [server]\n"), std::string::npos)
      << app.out.str();
}

TEST(HelpTest, WithoutFlagsTheClosingLineFollowsTheCommands) {
  Command root("tool", "");
  std::ostringstream out;
  root.SetOut(out);
  auto sub = std::make_unique<Command>("run", "Run it");
  sub->run = [](Command&, const std::vector<std::string>&) { return Result<void>{}; };
  root.AddCommand(std::move(sub));
  root.InitDefaultHelpFlag();
  // Hiding the only flag removes the Flags section and the "[flags]" marker. The flag is hidden
  // after the call that adds it. No blank line then separates the commands from the closing line.
  root.Flags().MarkHidden("help");
  EXPECT_EQ(root.UsageString(),
            "Usage:\n"
            "  tool [command]\n"
            "\n"
            "Commands:\n"
            "  run          Run it\n"
            "Use \"tool [command] --help\" for more information.\n");
}

}  // namespace
}  // namespace tarvale::cli
