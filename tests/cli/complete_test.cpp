/*
 * Checks completion through the interface a shell script uses: the app runs `__complete` or
 * `__completeNoDesc`, followed by the words typed so far, the last being the one to complete.
 * Candidates come out one per line, then a colon and the directive as a number, while the error
 * stream spells the directive out. CompletingApp adds the completion functions to the test
 * application, and RunCases compares both streams for the plain tables. The two tests that also
 * look at the log of the argument function have loops of their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/base/strings.h"
#include "libs/cli/command.h"
#include "tests/cli/test_app.h"

namespace tarvale::cli {
namespace {

using ::testing::ElementsAre;
using testing::TestApp;

// The application's shape: flag value and argument completion functions.
struct CompletingApp : TestApp {
  // Stays empty when the argument function was not called, which the error cases rely on.
  std::vector<std::string> seen;  // "<args joined by ','>|<toComplete>"

  CompletingApp() {
    list->RegisterFlagCompletionFunc(
        "format", [](Command&, const std::vector<std::string>&, std::string_view word) {
          Completions c;
          // The function filters by the typed prefix itself. The argument function below ignores
          // the word, and its candidates are all printed even when they do not start with it.
          for (const char* f : {"json", "table", "yaml"}) {
            if (HasPrefix(f, word)) c.candidates.push_back({f, std::string(f) + " output"});
          }
          c.directive = kCompNoFileComp;
          return c;
        });
    root->RegisterFlagCompletionFunc(
        "token", [](Command& cmd, const std::vector<std::string>&, std::string_view) {
          // The flag belongs to the root, but the function receives the command being completed,
          // so `spaces create` yields `tok-create`.
          return Completions{{{"tok-" + cmd.Name(), ""}}, kCompNoFileComp};
        });
    // The lambda keeps `this`, so the app must not be copied or moved after construction.
    create->valid_args_function = [this](Command&, const std::vector<std::string>& args,
                                         std::string_view word) {
      seen.push_back(Join(args, ",") + "|" + std::string(word));
      // Service text: a tab or an escape must not reach the shell.
      return Completions{{{"alpha", "first\nignored"},
                          {"beta", ""},
                          {"ga\tm\x1b]0;t\ama", "st\x1b]52;c;eA==\a\tate"},
                          {"de\nlta", "dropped with the second line"}},
                         kCompNoSpace | kCompKeepOrder};
    };
  }
};

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err_directive;
};

// Each case needs a new app, because flags already given are left out of the offers. A failed
// ASSERT_TRUE returns from this function, so the rest of that table is skipped.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    CompletingApp app;
    ASSERT_TRUE(app.Run(c.args)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(app.out.str(), c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(app.err.str(), "Completion ended with directive: " + c.err_directive + "\n")
        << ::testing::PrintToString(c.args);
  }
}

TEST(CompletionTest, OffersAvailableSubCommands) {
  // An empty last word asks for every name on offer; `sync` and `internal-diagnostics` can be run
  // but are not listed. Under `spaces` the directive stays 4 even when nothing matches, whereas
  // `login` answers 0 and leaves the shell to its default.
  RunCases({
      {{"__complete", ""},
       "spaces\tManage spaces\nlogin\tLog in\nhelp\tHelp about any command\n:4\n",
       "ShellCompDirectiveNoFileComp"},
      {{"__complete", "sp"}, "spaces\tManage spaces\n:4\n", "ShellCompDirectiveNoFileComp"},
      {{"__completeNoDesc", "--token", "x", "space", ""},
       "list\ncreate\n:4\n",
       "ShellCompDirectiveNoFileComp"},
      {{"__complete", "spaces", "x"}, ":4\n", "ShellCompDirectiveNoFileComp"},
      {{"__complete", "login", ""}, ":0\n", "ShellCompDirectiveDefault"},
  });
}

TEST(CompletionTest, OffersFlagNamesInheritedFirst) {
  // Inherited flags and the command's own are each sorted by name, and a short form follows its
  // long form with the same description. The word `-` brings both forms, `--t` only long ones.
  RunCases({
      {{"__complete", "spaces", "list", "-"},
       "--timeout\trequest timeout\n--token\tAPI `token` to use\n--verbose\tverbose output\n"
       "-v\tverbose output\n--all\tinclude archived\n-a\tinclude archived\n"
       "--format\toutput format\n-f\toutput format\n--help\thelp for list\n-h\thelp for list\n"
       "--limit\tmaximum `count` of spaces\n:4\n",
       "ShellCompDirectiveNoFileComp"},
      {{"__completeNoDesc", "spaces", "list", "-a", "--t"},
       "--timeout\n--token\n:4\n",
       "ShellCompDirectiveNoFileComp"},
      // Flags already given are not offered again, except repeatable ones.
      {{"__completeNoDesc", "spaces", "list", "-a", "--a"}, ":4\n", "ShellCompDirectiveNoFileComp"},
      {{"__completeNoDesc", "spaces", "create", "-l", "x", "--l"},
       "--label\n:4\n",
       "ShellCompDirectiveNoFileComp"},
  });
}

TEST(CompletionTest, CallsRegisteredFlagCompletion) {
  // The value can follow its flag as the next word, behind `=`, or after a short group: in `-af`
  // the `a` is a switch and `f` takes the next word. For `--format=y` the function is given just
  // `y`, and the candidate is printed without the flag name.
  RunCases({
      {{"__complete", "spaces", "list", "--format", "j"},
       "json\tjson output\n:4\n",
       "ShellCompDirectiveNoFileComp"},
      {{"__complete", "spaces", "list", "--format=y"},
       "yaml\tyaml output\n:4\n",
       "ShellCompDirectiveNoFileComp"},
      {{"__completeNoDesc", "spaces", "list", "-af", ""},
       "json\ntable\nyaml\n:4\n",
       "ShellCompDirectiveNoFileComp"},
      {{"__complete", "spaces", "create", "--token", ""},
       "tok-create\n:4\n",
       "ShellCompDirectiveNoFileComp"},
      // No function registered: the shell's default completion.
      {{"__complete", "spaces", "create", "--label", ""}, ":0\n", "ShellCompDirectiveDefault"},
  });
}

TEST(CompletionTest, CallsArgumentCompletionWithPositionalsSoFar) {
  // Flags and their values are taken out of the positionals: in the second case `--label x` and
  // `--public` vanish, which leaves `a,b` and the word `c`. After `--` a lone `-` is an argument
  // and not the start of a flag.
  struct ArgsCase {
    std::vector<std::string> args;
    std::string seen;
  };
  for (const ArgsCase& c : std::vector<ArgsCase>{
           {{"__complete", "spaces", "create", ""}, "|"},
           {{"__complete", "spaces", "create", "a", "--label", "x", "b", "--public", "c"}, "a,b|c"},
           {{"__complete", "spaces", "create", "--", "-"}, "|-"},
       }) {
    CompletingApp app;
    ASSERT_TRUE(app.Run(c.args));
    EXPECT_THAT(app.seen, ElementsAre(c.seen)) << ::testing::PrintToString(c.args);
    // Each line is cut at its first newline and then loses its control characters. A tab inside a
    // candidate must go because the tab separates it from the description. `de\nlta` ends at `de`
    // and loses its description too, as that came after the cut. 34 is the two directives combined
    // with OR.
    EXPECT_EQ(app.out.str(), "alpha\tfirst\nbeta\ngam]0;tma\tst]52;c;eA==ate\nde\n:34\n");
    EXPECT_EQ(app.err.str(),
              "Completion ended with directive: ShellCompDirectiveNoSpace, "
              "ShellCompDirectiveKeepOrder\n");
    // The hook runs first so that it can prepare what the functions use.
    EXPECT_THAT(app.calls, ElementsAre("pre:tarvale spaces create"));
  }
}

TEST(CompletionTest, ErrorsEndWithErrorDirective) {
  struct ErrCase {
    std::vector<std::string> args;
    std::string message;
  };
  // `--bogus=` is itself the word to complete and is looked up on `list`, while `--bogus` before
  // an empty word is parsed as a finished flag, so the two messages differ.
  for (const ErrCase& c : std::vector<ErrCase>{
           {{"__complete", "nope", "x", ""}, "unable to find a command for arguments: [nope x]"},
           {{"__complete", "spaces", "list", "--bogus="},
            "Subcommand 'list' does not support flag 'bogus'"},
           {{"__complete", "spaces", "list", "--bogus", ""},
            "Error while parsing flags from args [--bogus]: unknown flag: --bogus"},
           {{"__complete", "spaces", "list", "--limit=x", "--format", ""},
            "Error while parsing flags from args [--limit=x]: invalid argument \"x\" for "
            "\"--limit\" flag: strconv.ParseInt: parsing \"x\": invalid syntax"},
           {{"__complete", "--token", "bad", "spaces", "create", ""}, "invalid token"},
       }) {
    CompletingApp app;
    // The run succeeds although completion failed: `:1` and the error text carry the failure, so
    // the script still gets a directive to act on.
    ASSERT_TRUE(app.Run(c.args));
    EXPECT_EQ(app.out.str(), ":1\n") << ::testing::PrintToString(c.args);
    EXPECT_EQ(app.err.str(), "[Error] " + c.message +
                                 "\nCompletion ended with directive: ShellCompDirectiveError\n");
    // The last case is the telling one, since `create` has an argument function and the token
    // error must come before it.
    EXPECT_TRUE(app.seen.empty());
  }
}

TEST(CompletionTest, HelpFlagEndsCompletion) {
  // Once help is requested nothing more is offered, and the directive still keeps the shell from
  // listing files.
  RunCases(
      {{{"__complete", "spaces", "list", "--help", ""}, ":4\n", "ShellCompDirectiveNoFileComp"}});
}

}  // namespace
}  // namespace tarvale::cli
