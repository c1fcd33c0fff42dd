/*
 * Offers shell completions in two ways: one subcommand writes a script to the command's output,
 * the other hands the installation to completions::Setup. Both take the shell from the user if it
 * is given and otherwise from completions::DetectShell, whose error ends the command.
 */
#include "apps/cli/commands/completions.h"

#include "apps/cli/commands/common.h"
#include "apps/cli/completions/completions.h"
#include "libs/cli/args.h"
#include "libs/cli/scripts.h"

namespace tarvale::commands {
namespace {

std::unique_ptr<cli::Command> newGenerateCmd() {
  auto cmd = newCommandWithArgs("generate [shell]", "Print a shell completion script to stdout",
                                cli::MaximumNArgs(1));
  cmd->long_help =
      "Print a completion script for zsh, bash, fish, or powershell. If shell is omitted, it is "
      "auto-detected from $SHELL.";
  cmd->valid_args_function = [](cli::Command&, const std::vector<std::string>& args, std::string_view) {
    cli::Completions out;
    out.directive = cli::kCompNoFileComp;
    // The shells are suggested for the first argument only, as the command takes no more than one;
    // file names are turned off in both cases.
    if (args.empty()) {
      for (const char* shell : {"zsh", "bash", "fish", "powershell"}) out.candidates.push_back({shell, ""});
    }
    return out;
  };
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) -> Result<void> {
    std::string shell;
    if (!args.empty()) {
      shell = args[0];
    } else {
      auto detected = completions::DetectShell();
      if (!detected) return Fail(detected.error());
      shell = *detected;
    }
    // The script has to cover the whole program, so it is generated from the root command and not
    // from this one.
    cli::Command& root = c.Root();
    if (shell == "zsh") {
      cli::GenZshCompletion(root, c.Out());
    } else if (shell == "bash") {
      cli::GenBashCompletion(root, c.Out());
    } else if (shell == "fish") {
      // "pwsh" is accepted as well as "powershell", though only the latter is suggested above.
      cli::GenFishCompletion(root, c.Out());
    } else if (shell == "pwsh" || shell == "powershell") {
      cli::GenPowerShellCompletion(root, c.Out());
    } else {
      return Fail(completions::unsupportedShell(shell));
    }
    return {};
  };
  return cmd;
}

std::unique_ptr<cli::Command> newSetupCmd() {
  auto cmd = newCommandWithArgs("setup", "Install completions into your shell rc file", cli::NoArgs());
  struct Options {
    bool dry_run = false;
    std::string shell;
  };
  // The flags write into this struct after the function has returned, so the run callback shares
  // its ownership.
  auto opts = std::make_shared<Options>();
  cmd->Flags().Bool(&opts->dry_run, "dry-run", "", false, "Print what would be done without writing files");
  cmd->Flags().String(&opts->shell, "shell", "", "", "Shell override (zsh, bash, fish, powershell)");
  cmd->run = [opts](cli::Command& c, const std::vector<std::string>&) -> Result<void> {
    std::string shell = opts->shell;
    // An empty value means that --shell was not given, which is also the flag's default.
    if (shell.empty()) {
      auto detected = completions::DetectShell();
      if (!detected) return Fail(detected.error());
      shell = *detected;
    }
    // The shell name is passed on unchecked, and with --dry-run set Setup is told to print instead
    // of write.
    return completions::Setup(shell, opts->dry_run, c.Out());
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewCompletionsCmd(Context&) {
  auto cmd = std::make_unique<cli::Command>("completions", "Manage shell completions");
  cmd->AddCommand(newGenerateCmd());
  cmd->AddCommand(newSetupCmd());
  return cmd;
}

}  // namespace tarvale::commands
