/*
 * Builds the command tree that the tests run against and records what happens in it. The
 * constructor binds flags to TestApp fields, redirects output to its string streams and installs
 * handlers that append to calls, and Run then executes arguments on that tree. Since flags and
 * handlers point back into the object, a TestApp must stay where it was constructed.
 */
#include "tests/cli/test_app.h"

#include "libs/base/strings.h"

namespace tarvale::cli::testing {

RunFunc TestApp::Recorder() {
  return [this](Command& cmd, const std::vector<std::string>& args) -> Result<void> {
    // Arguments are joined with commas, so a and b are recorded as "a,b". A run without arguments
    // leaves a trailing space after the path.
    calls.push_back("run:" + cmd.CommandPath() + " " + Join(args, ","));
    return {};
  };
}

TestApp::TestApp() {
  root = std::make_unique<Command>("tarvale", "Tarvale client");
  // The text brings its own blank line at the end, unlike the one for create, and the help output
  // shows a single blank line for both.
  root->long_help = "Tarvale manages spaces from the command line.\n\n";
  root->SetOut(out);
  root->SetErr(err);
  root->PersistentFlags().String(&token, "token", "", "", "API `token` to use");
  root->PersistentFlags().Bool(&verbose, "verbose", "v", false, "verbose output");
  root->PersistentFlags().Duration(&timeout, "timeout", "", std::chrono::minutes(15),
                                   "request timeout");
  root->persistent_pre_run = [this](Command& cmd, const std::vector<std::string>&) -> Result<void> {
    // The call is recorded before the token check, so a rejected token still leaves a "pre:"
    // entry.
    calls.push_back("pre:" + cmd.CommandPath());
    if (token == "bad") return Fail("invalid token");
    return {};
  };

  auto spaces_cmd = std::make_unique<Command>("spaces", "Manage spaces");
  spaces_cmd->aliases = {"space"};
  // The tree takes ownership, and the stored pointer only refers to the command inside it. It is
  // valid only as long as root keeps the tree.
  spaces = &root->AddCommand(std::move(spaces_cmd));

  auto list_cmd = std::make_unique<Command>("list", "List spaces");
  list_cmd->args = NoArgs();
  list_cmd->run = Recorder();
  list_cmd->Flags().String(&format, "format", "f", "table", "output format");
  list_cmd->Flags().Bool(&all, "all", "a", false, "include archived");
  list_cmd->Flags().Int(&limit, "limit", "", 20, "maximum `count` of spaces");
  list = &spaces->AddCommand(std::move(list_cmd));

  auto create_cmd = std::make_unique<Command>("create <name>", "Create a space");
  create_cmd->long_help = "Create a space with the given name.";
  create_cmd->example = "  tarvale spaces create demo --public";
  create_cmd->args = RequireArg("name", "The name of the space to create.");
  create_cmd->run = Recorder();
  create_cmd->Flags().StringArray(&labels, "label", "l", {}, "labels to set");
  create_cmd->Flags().Bool(&is_public, "public", "", false, "anyone can read");
  create_cmd->Flags().Bool(&is_private, "private", "", false, "members only");
  create_cmd->MarkFlagsMutuallyExclusive({"public", "private"});
  create = &spaces->AddCommand(std::move(create_cmd));

  auto login = std::make_unique<Command>("login [flags] [server]", "Log in");
  login->run = Recorder();
  root->AddCommand(std::move(login));

  auto diag = std::make_unique<Command>("internal-diagnostics", "Hidden diagnostics");
  // Although hidden, this command has the longest name and so sets the column width in the root's
  // help.
  diag->hidden = true;
  diag->run = Recorder();
  root->AddCommand(std::move(diag));

  auto old = std::make_unique<Command>("sync", "Old sync");
  old->deprecated = "use \"spaces\" instead";
  old->run = Recorder();
  root->AddCommand(std::move(old));
}

// Nothing is reset between runs, so output, calls and flag values from an earlier run remain.
Result<void> TestApp::Run(const std::vector<std::string>& args) { return Execute(*root, args); }

}  // namespace tarvale::cli::testing
