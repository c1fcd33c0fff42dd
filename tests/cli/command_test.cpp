/*
 * Feeds whole argument lists to a command tree and compares the logged hook and run calls, the
 * flag variables and the exact text on both streams. On success the pre-run hook is logged before
 * the run function; on failure no run entry may appear. The tables that execute commands build a
 * new tree for each case, because flag state, call log and streams carry over from one run to the
 * next. The argument validators are also called directly, without executing a command.
 */
#include "libs/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/cli/args.h"
#include "tests/cli/test_app.h"

namespace tarvale::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::TestApp;

TEST(ExecuteTest, DispatchesToTheNamedCommand) {
  struct Case {
    std::vector<std::string> args;
    // After the command path comes a space and then the positional arguments, so a run without any
    // ends in that space. Flags and their values do not show up here.
    std::vector<std::string> calls;
  };
  // `space` is another name for `spaces`, and the log shows the main one. Flags may stand before,
  // between or after the command names; `-v` takes no value, so the `list` behind it is still a
  // command. After `--` even `-x` is a positional argument. `internal-diagnostics` runs when named
  // in full, although the error table below shows that its prefix brings no suggestion.
  const std::vector<Case> cases = {
      {{"spaces", "list"}, {"pre:tarvale spaces list", "run:tarvale spaces list "}},
      {{"space", "list"}, {"pre:tarvale spaces list", "run:tarvale spaces list "}},
      {{"--token", "x", "spaces", "-v", "list", "-a"},
       {"pre:tarvale spaces list", "run:tarvale spaces list "}},
      // The value of a non-bool flag is never taken for a command name.
      {{"--token", "spaces", "spaces", "list"},
       {"pre:tarvale spaces list", "run:tarvale spaces list "}},
      {{"spaces", "create", "demo", "--label", "a"},
       {"pre:tarvale spaces create", "run:tarvale spaces create demo"}},
      {{"spaces", "create", "--", "-x"},
       {"pre:tarvale spaces create", "run:tarvale spaces create -x"}},
      {{"login", "srv", "--timeout=1s"}, {"pre:tarvale login", "run:tarvale login srv"}},
      {{"internal-diagnostics"},
       {"pre:tarvale internal-diagnostics", "run:tarvale internal-diagnostics "}},
  };
  for (const Case& c : cases) {
    TestApp app;
    auto r = app.Run(c.args);
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << ": " << r.error().Message();
    EXPECT_EQ(app.calls, c.calls) << ::testing::PrintToString(c.args);
    EXPECT_EQ(app.err.str(), "");
  }
}

TEST(ExecuteTest, FlagsReachTheirVariablesAndChangedState) {
  TestApp app;
  // The flags stand at three depths of the command path and all must reach `list`: `-v` before any
  // command, `--token` after `spaces`, the rest after `list`. `0x10` is read with its base prefix,
  // hence 16.
  ASSERT_TRUE(app.Run({"-v", "spaces", "--token=t", "list", "--limit", "0x10", "-f", "json"}));
  EXPECT_EQ(app.token, "t");
  EXPECT_TRUE(app.verbose);
  EXPECT_EQ(app.limit, 16);
  EXPECT_EQ(app.format, "json");
  // Not on the command line, so the variable holds its default and FlagChanged is false below.
  EXPECT_EQ(app.timeout, std::chrono::minutes(15));
  EXPECT_TRUE(app.list->FlagChanged("token"));
  EXPECT_TRUE(app.list->FlagChanged("limit"));
  EXPECT_FALSE(app.list->FlagChanged("timeout"));
  EXPECT_FALSE(app.list->FlagChanged("all"));

  TestApp app2;
  // Each use of the flag appends one whole value: the comma in `a,b` does not split it, and the
  // short and long forms feed the same list.
  ASSERT_TRUE(app2.Run({"spaces", "create", "-l", "a,b", "x", "--label=c"}));
  EXPECT_THAT(app2.labels, ElementsAre("a,b", "c"));
}

TEST(ExecuteTest, DeprecatedCommandRunsAfterANotice) {
  TestApp app;
  ASSERT_TRUE(app.Run({"sync"}));
  // The notice goes to the output stream, so a caller that reads the output will find it ahead of
  // whatever the command prints.
  EXPECT_EQ(app.out.str(), "Command \"sync\" is deprecated, use \"spaces\" instead\n");
  EXPECT_THAT(app.calls, ElementsAre("pre:tarvale sync", "run:tarvale sync "));
}

TEST(ExecuteTest, PrintsErrorsWithoutRunningAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // `spacs` and `lst` each lack one letter of the name suggested, while `CR` is taken as a prefix
  // of `create` with case ignored. The whole error stream is compared, so a missing usage hint
  // matters too: the flag errors print the message alone. In `-ax` the valid `-a` is consumed
  // first, which is why the message speaks of `-x`.
  const std::vector<Case> cases = {
      {{"spacs"},
       "Error: unknown command \"spacs\" for \"tarvale\"\n\nDid you mean this?\n\tspaces\n\n"
       "Run 'tarvale --help' for usage.\n"},
      {{"zzz", "list"},
       "Error: unknown command \"zzz\" for \"tarvale\"\nRun 'tarvale --help' for usage.\n"},
      // Hidden, deprecated and help commands are never suggested.
      {{"internal"},
       "Error: unknown command \"internal\" for \"tarvale\"\nRun 'tarvale --help' for usage.\n"},
      {{"syn"},
       "Error: unknown command \"syn\" for \"tarvale\"\nRun 'tarvale --help' for usage.\n"},
      {{"hel"},
       "Error: unknown command \"hel\" for \"tarvale\"\nRun 'tarvale --help' for usage.\n"},
      {{"--token", "x", "spaces", "lst"},
       "Error: unknown command \"lst\" for \"tarvale spaces\"\n\nDid you mean this?\n\tlist\n\n"
       "Run 'tarvale spaces --help' for usage.\n"},
      {{"spaces", "CR"},
       "Error: unknown command \"CR\" for \"tarvale spaces\"\n\nDid you mean this?\n\tcreate\n\n"
       "Run 'tarvale spaces --help' for usage.\n"},
      {{"spaces", "nothing-like-it"},
       "Error: unknown command \"nothing-like-it\" for \"tarvale spaces\"\n"
       "Run 'tarvale spaces --help' for usage.\n"},
      {{"spaces", "list", "extra"},
       "Error: unknown command \"extra\" for \"tarvale spaces list\"\n"},
      {{"spaces", "create"},
       "Error: missing required argument <name>\n\nThe name of the space to create.\n\n"
       "Run 'tarvale spaces create --help' for usage\n"},
      {{"spaces", "create", "a", "b"},
       "Error: expected 1 argument (name), got 2\n\nRun 'tarvale spaces create --help' for "
       "usage\n"},
      {{"spaces", "create", "x", "--public", "--private"},
       "Error: if any flags in the group [public private] are set none of the others can be; "
       "[private public] were all set\n"},
      {{"spaces", "list", "--limit", "x"},
       "Error: invalid argument \"x\" for \"--limit\" flag: strconv.ParseInt: parsing \"x\": "
       "invalid syntax\n"},
      {{"spaces", "list", "--nope"}, "Error: unknown flag: --nope\n"},
      {{"spaces", "list", "-ax"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"login", "--token"}, "Error: flag needs an argument: --token\n"},
      {{"--token", "bad", "login"}, "Error: invalid token\n"},
  };
  for (const Case& c : cases) {
    TestApp app;
    auto r = app.Run(c.args);
    ASSERT_FALSE(r) << ::testing::PrintToString(c.args);
    EXPECT_EQ(app.err.str(), c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(app.out.str(), "");
    // The hook may already have been called when the failure comes up, so its entries are allowed.
    // A `run:` entry would mean that the command ran in spite of the error.
    for (const std::string& call : app.calls) EXPECT_THAT(call, ::testing::StartsWith("pre:"));
  }
}

TEST(ExecuteTest, FlagGroupsCountFlagsGivenOnTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: runs
  };
  // Presence counts, not the value: `--id ""` satisfies the required group, and `--json=false`
  // with `--yaml=false` still clash. The message lists the group in the order it was declared, but
  // the flags that were set in alphabetical order, so `[yaml json id]` goes with `[id json]`.
  const std::vector<Case> cases = {
      {{}, "Error: at least one of the flags in the group [id name] is required\n"},
      {{"--id", ""}, ""},
      {{"--name=x"}, ""},
      {{"--name=x", "--id=1", "--json"},
       "Error: if any flags in the group [yaml json id] are set none of the others can be; "
       "[id json] were all set\n"},
      {{"--name=x", "--json=false", "--yaml=false"},
       "Error: if any flags in the group [yaml json id] are set none of the others can be; "
       "[json yaml] were all set\n"},
  };
  for (const Case& c : cases) {
    Command root("get", "Get");
    std::ostringstream out, err;
    root.SetOut(out);
    root.SetErr(err);
    std::string id, name;
    bool json = false, yaml = false;
    root.Flags().String(&id, "id", "", "", "");
    root.Flags().String(&name, "name", "", "", "");
    root.PersistentFlags().Bool(&json, "json", "", false, "");
    root.PersistentFlags().Bool(&yaml, "yaml", "", false, "");
    root.MarkFlagsOneRequired({"id", "name"});
    // The group spans both flag sets, as `id` is local and the other two are persistent. `name` is
    // left out, so it can be combined with any of them.
    root.MarkFlagsMutuallyExclusive({"yaml", "json", "id"});
    bool ran = false;
    root.run = [&](Command&, const std::vector<std::string>&) -> Result<void> {
      ran = true;
      return {};
    };
    auto r = Execute(root, c.args);
    EXPECT_EQ(err.str(), c.err) << ::testing::PrintToString(c.args);
    // An empty expected text stands for success, so that one field also decides whether the
    // function ran and what the result converts to.
    EXPECT_EQ(ran, c.err.empty());
    EXPECT_EQ(static_cast<bool>(r), c.err.empty());
  }
}

TEST(ExecuteTest, HelpFlagSkipsHooksButHelpCommandRunsThem) {
  {
    TestApp app;
    // Without `--help` the word `extra` would be refused, as the error table shows. Help takes
    // precedence over the argument check and calls no hook.
    ASSERT_TRUE(app.Run({"spaces", "list", "--help", "extra"}));
    EXPECT_EQ(app.out.str(), app.list->HelpString());
    EXPECT_TRUE(app.calls.empty());
  }
  {
    TestApp app;
    // `create` requires a name, yet asking for its help without one is no error.
    ASSERT_TRUE(app.Run({"spaces", "create", "-h"}));
    EXPECT_EQ(app.out.str(), app.create->HelpString());
    EXPECT_TRUE(app.calls.empty());
  }
  {
    TestApp app;
    // Here `help` is the command being run, so the hook is called for it and not for `list`.
    ASSERT_TRUE(app.Run({"help", "spaces", "list"}));
    EXPECT_EQ(app.out.str(), app.list->HelpString());
    EXPECT_THAT(app.calls, ElementsAre("pre:tarvale help"));
  }
  {
    TestApp app;
    // An unknown topic is still a success: the notice and the root's usage go to the output
    // stream.
    ASSERT_TRUE(app.Run({"help", "nope"}));
    EXPECT_EQ(app.out.str(), "Unknown help topic [`nope`]\n" + app.root->UsageString());
    EXPECT_THAT(app.calls, ElementsAre("pre:tarvale help"));
  }
}

TEST(ExecuteTest, GroupWithoutArgumentsPrintsItsHelp) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"spaces"}, {"-v", "space"}}) {
    TestApp app;
    ASSERT_TRUE(app.Run(args));
    // An empty list stops at the root; the other two must both end at `spaces`, whichever of its
    // names was used.
    Command* want = args.empty() ? app.root.get() : app.spaces;
    EXPECT_EQ(app.out.str(), want->HelpString()) << ::testing::PrintToString(args);
    EXPECT_TRUE(app.calls.empty());
  }
}

TEST(ExecuteTest, NearestPersistentPreRunWins) {
  TestApp app;
  // This hook replaces the application's own for commands below `spaces` rather than running in
  // addition to it. `login` lies outside that branch and keeps the usual one.
  app.spaces->persistent_pre_run = [&app](Command& cmd, const std::vector<std::string>& args) {
    // Though set on `spaces`, the hook receives the command about to run and its positional
    // arguments, which gives `create:1`.
    app.calls.push_back("spaces-pre:" + cmd.Name() + ":" + std::to_string(args.size()));
    return Result<void>{};
  };
  ASSERT_TRUE(app.Run({"spaces", "create", "x"}));
  // The same app is used again, so the log continues and the final check covers both runs in
  // order.
  ASSERT_TRUE(app.Run({"login"}));
  EXPECT_THAT(app.calls, ElementsAre("spaces-pre:create:1", "run:tarvale spaces create x",
                                     "pre:tarvale login", "run:tarvale login "));
}

TEST(ArgsValidatorsTest, MessagesMatchCobra) {
  Command root("app", "");
  // The parent is there to make the command path `app do`, which some of the messages quote. The
  // tree owns the command from here on, so `sub` is valid only while `root` lives.
  Command& sub = root.AddCommand(std::make_unique<Command>("do", ""));
  struct Case {
    ArgsValidator validator;
    std::vector<std::string> args;
    std::string err;  // empty: accepted
  };
  // The limits are inclusive: RangeArgs(1, 2) accepts two arguments and refuses none or three.
  // RequireArg and RequireArgRange print their help text when the argument is missing, but leave
  // it out when there are too many, where the counts and the usage hint are enough.
  const std::vector<Case> cases = {
      {NoArgs(), {}, ""},
      {NoArgs(), {"x", "y"}, R"(unknown command "x" for "app do")"},
      {ArbitraryArgs(), {"x", "y"}, ""},
      {ExactArgs(1), {"x"}, ""},
      {ExactArgs(1), {}, "accepts 1 arg(s), received 0"},
      {MaximumNArgs(1), {"x"}, ""},
      {MaximumNArgs(1), {"x", "y"}, "accepts at most 1 arg(s), received 2"},
      {MinimumNArgs(2), {"x", "y"}, ""},
      {MinimumNArgs(2), {"x"}, "requires at least 2 arg(s), only received 1"},
      {RangeArgs(1, 2), {"x", "y"}, ""},
      {RangeArgs(1, 2), {}, "accepts between 1 and 2 arg(s), received 0"},
      {RangeArgs(1, 2), {"x", "y", "z"}, "accepts between 1 and 2 arg(s), received 3"},
      {RequireArg("id", "HELP"), {"x"}, ""},
      {RequireArg("id", "HELP"),
       {},
       "missing required argument <id>\n\nHELP\n\nRun 'app do --help' for usage"},
      {RequireArg("id", "HELP"),
       {"x", "y", "z"},
       "expected 1 argument (id), got 3\n\nRun 'app do --help' for usage"},
      {RequireArgRange(1, 2, "HELP"), {"x", "y"}, ""},
      {RequireArgRange(1, 2, "HELP"),
       {},
       "missing required argument\n\nHELP\n\nRun 'app do --help' for usage"},
      {RequireArgRange(1, 2, "HELP"),
       {"x", "y", "z"},
       "too many arguments (expected at most 2, got 3)\n\nRun 'app do --help' for usage"},
  };
  for (const Case& c : cases) {
    auto r = c.validator(sub, c.args);
    // Acceptance is mapped to an empty string, so a wrong refusal and a wrong message both fail
    // this one comparison and show the text.
    EXPECT_EQ(r ? std::string() : r.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace tarvale::cli
