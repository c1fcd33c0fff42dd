// Command trees with cobra's lookup, execution, help and completion behaviour.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/cli/flags.h"

namespace tarvale::cli {

class Command;

// Shell completion directive bits, as the completion scripts read them.
inline constexpr int kCompDefault = 0;
inline constexpr int kCompError = 1;
inline constexpr int kCompNoSpace = 2;
inline constexpr int kCompNoFileComp = 4;
inline constexpr int kCompFilterFileExt = 8;
inline constexpr int kCompFilterDirs = 16;
inline constexpr int kCompKeepOrder = 32;

struct Candidate {
  std::string value;
  std::string description;
};

struct Completions {
  std::vector<Candidate> candidates;
  int directive = kCompDefault;
};

using ArgsValidator = std::function<Result<void>(const Command&, const std::vector<std::string>&)>;
using RunFunc = std::function<Result<void>(Command&, const std::vector<std::string>&)>;
// (command, positionals so far, word being completed); filters by the word itself.
using CompletionFunc =
    std::function<Completions(Command&, const std::vector<std::string>&, std::string_view)>;
using HeadingStyle = std::function<std::string(std::string_view)>;

class Command {
 public:
  Command() = default;
  Command(std::string use_text, std::string short_text)
      : use(std::move(use_text)), short_help(std::move(short_text)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;  // first word is the name
  std::string short_help;
  std::string long_help;
  std::string example;
  std::vector<std::string> aliases;
  bool hidden = false;
  bool interspersed = true;  // false: flags end at the first positional argument
  std::string deprecated;  // non-empty: not listed, a notice is printed when run
  ArgsValidator args;      // empty: cobra's legacy rules
  RunFunc run;             // empty: a group
  RunFunc persistent_pre_run;
  CompletionFunc valid_args_function;
  // On the root: a --version flag (-v when free) that runs this instead of
  // the command, as cobra's Version does.
  RunFunc version;

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }
  const FlagSet& Flags() const { return flags_; }
  const FlagSet& PersistentFlags() const { return persistent_flags_; }

  Command& AddCommand(std::unique_ptr<Command> cmd);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }

  void RegisterFlagCompletionFunc(std::string flag, CompletionFunc fn);
  const CompletionFunc* FlagCompletionFunc(std::string_view flag) const;
  void MarkFlagsMutuallyExclusive(std::vector<std::string> names);
  void MarkFlagsOneRequired(std::vector<std::string> names);

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;
  Command* Parent() { return parent_; }
  const Command* Parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;
  bool HasAlias(std::string_view name) const;

  bool Runnable() const { return static_cast<bool>(run); }
  bool HasSubCommands() const { return !commands_.empty(); }
  // Listed in help and offered for completion: not hidden, not deprecated,
  // not the help command, and runnable or with available sub-commands.
  bool IsAvailableCommand() const;
  bool HasAvailableSubCommands() const;
  bool IsHelpCommand() const;

  // Flags that apply here: local, own persistent, then ancestors' persistent
  // (nearest first); the first of a name wins.
  std::vector<Flag*> MergedFlags() const;
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShorthand(std::string_view shorthand) const;
  // Defined on this command (local and own persistent) / inherited from ancestors.
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;
  // Present on the command line, local or inherited.
  bool FlagChanged(std::string_view name) const;

  // Adds -h/--help to the local flags unless a "help" flag exists.
  void InitDefaultHelpFlag();
  // Adds --version to the local flags when version is set and none exists.
  void InitDefaultVersionFlag();
  bool VersionRequested() const { return version_requested_; }

  std::ostream& Out();
  std::ostream& Err();
  // cobra's OutOrStderr: notices that go to stdout only when redirected.
  std::ostream& OutOrStderr();
  void SetOut(std::ostream& out) { out_ = &out; }
  void SetErr(std::ostream& err) { err_ = &err; }
  void SetHeadingStyle(HeadingStyle style) { heading_style_ = std::move(style); }

  std::string UsageString();
  std::string HelpString();

  std::vector<std::string> SuggestionsFor(std::string_view typed) const;

  const std::vector<std::vector<std::string>>& MutuallyExclusiveGroups() const {
    return exclusive_groups_;
  }
  const std::vector<std::vector<std::string>>& OneRequiredGroups() const {
    return one_required_groups_;
  }

 private:
  std::string Heading(std::string_view text) const;
  size_t NamePadding() const;

  FlagSet flags_;
  FlagSet persistent_flags_;
  bool version_requested_ = false;
  std::vector<std::unique_ptr<Command>> commands_;
  Command* parent_ = nullptr;
  size_t commands_max_name_len_ = 0;
  std::map<std::string, CompletionFunc, std::less<>> flag_completions_;
  std::vector<std::vector<std::string>> exclusive_groups_;
  std::vector<std::vector<std::string>> one_required_groups_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  HeadingStyle heading_style_;
  bool help_flag_value_ = false;
  bool is_help_command_ = false;

  friend void InitDefaultHelpCommand(Command& root);
};

// Runs the tree with argv[1..]. Prints errors itself ("Error: ..." on Err(),
// plus the "Run '... --help' for usage." line for unknown commands) and
// returns them so that main can exit with their ExitCode(); an error without
// text is not printed.
Result<void> Execute(Command& root, const std::vector<std::string>& args);

// Adds cobra's "help [command]" sub-command to the root if it has sub-commands
// (Execute does this itself).
void InitDefaultHelpCommand(Command& root);

}  // namespace tarvale::cli
