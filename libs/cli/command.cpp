/*
 * Resolves a command line to one node in a tree of commands, then parses its flags and runs it.
 * Execute climbs to the root, adds the help command, and either hands the words to shell
 * completion or lets Find descend one name at a time. ExecuteCommand then parses the remaining
 * words with the flags that apply to the chosen command. Parents own their children and children
 * point back up; flag lookup, output streams and the persistent hook follow those parent pointers.
 * The command must be known before its flags can be parsed, so Find first skips flags and their
 * likely values by a simpler rule.
 */
#include "libs/cli/command.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "libs/base/strings.h"
#include "libs/cli/internal.h"

namespace tarvale::cli {

// Takes ownership and links the child back to this command. The returned reference stays valid as
// more children are added, because the vector holds pointers and not the commands themselves. The
// name length is recorded here, so a later change to the child's `use` does not update it.
Command& Command::AddCommand(std::unique_ptr<Command> cmd) {
  if (!cmd || cmd.get() == this) throw std::logic_error("command can't be a child of itself");
  cmd->parent_ = this;
  commands_max_name_len_ = std::max(commands_max_name_len_, cmd->Name().size());
  commands_.push_back(std::move(cmd));
  return *commands_.back();
}

// A second registration for the same flag name replaces the first. The name is not checked against
// the defined flags.
void Command::RegisterFlagCompletionFunc(std::string flag, CompletionFunc fn) {
  flag_completions_[std::move(flag)] = std::move(fn);
}

// Returns null when nothing is registered. The pointer refers to the map's own entry, so
// registering other flags later does not invalidate it.
const CompletionFunc* Command::FlagCompletionFunc(std::string_view flag) const {
  auto it = flag_completions_.find(flag);
  return it == flag_completions_.end() ? nullptr : &it->second;
}

void Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
  exclusive_groups_.push_back(std::move(names));
}

void Command::MarkFlagsOneRequired(std::vector<std::string> names) {
  one_required_groups_.push_back(std::move(names));
}

// Without a space, find gives npos and substr keeps the whole text: "help [command]" gives "help",
// and "get" stays "get".
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

// Recurses to the root first, so the names come out from the top down, separated by spaces.
std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }
const Command& Command::Root() const { return parent_ ? parent_->Root() : *this; }

bool Command::HasAlias(std::string_view name) const {
  return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

bool Command::IsHelpCommand() const { return is_help_command_; }

// Recurses through HasAvailableSubCommands, so a group whose children are all hidden or deprecated
// is itself unavailable.
bool Command::IsAvailableCommand() const {
  if (!deprecated.empty() || hidden || IsHelpCommand()) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(commands_.begin(), commands_.end(),
                     [](const auto& c) { return c->IsAvailableCommand(); });
}

// Builds the list anew on each call, so flags added later are picked up. Duplicates are judged by
// long name alone: a flag shadowed by a nearer one of the same name is dropped together with its
// shorthand.
std::vector<Flag*> Command::MergedFlags() const {
  std::vector<Flag*> out;
  auto add_all = [&out](const FlagSet& set) {
    for (Flag* f : set.All()) {
      bool dup = std::any_of(out.begin(), out.end(),
                             [f](const Flag* g) { return g->Name() == f->Name(); });
      if (!dup) out.push_back(f);
    }
  };
  add_all(flags_);
  add_all(persistent_flags_);
  for (const Command* p = parent_; p; p = p->parent_) add_all(p->persistent_flags_);
  return out;
}

Flag* Command::LookupFlag(std::string_view name) const {
  for (Flag* f : MergedFlags()) {
    if (f->Name() == name) return f;
  }
  return nullptr;
}

Flag* Command::LookupShorthand(std::string_view shorthand) const {
  // A flag without a shorthand stores an empty one, so an empty query would otherwise match the
  // first such flag.
  if (shorthand.empty()) return nullptr;
  for (Flag* f : MergedFlags()) {
    if (f->Shorthand() == shorthand) return f;
  }
  return nullptr;
}

std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  for (const FlagSet* set : {&flags_, &persistent_flags_}) {
    for (const Flag* f : set->All()) {
      bool dup = std::any_of(out.begin(), out.end(),
                             [f](const Flag* g) { return g->Name() == f->Name(); });
      if (!dup) out.push_back(f);
    }
  }
  return out;
}

// Walks the ancestors from the nearest up and leaves out names that this command redefines, so a
// shadowed flag is not listed twice in local and inherited output.
std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> local = LocalFlags();
  std::vector<const Flag*> out;
  for (const Command* p = parent_; p; p = p->parent_) {
    for (const Flag* f : p->persistent_flags_.All()) {
      auto same_name = [f](const Flag* g) { return g->Name() == f->Name(); };
      if (std::none_of(local.begin(), local.end(), same_name) &&
          std::none_of(out.begin(), out.end(), same_name)) {
        out.push_back(f);
      }
    }
  }
  return out;
}

bool Command::FlagChanged(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f && f->Changed();
}

void Command::InitDefaultVersionFlag() {
  // The lookup also makes repeated calls harmless: Execute calls this on the root and
  // ExecuteCommand calls it again on the chosen command.
  if (!version || LookupFlag("version")) return;
  // The flag writes into a member through its address, which holds because a Command can't be
  // copied. If -v is already taken, the flag gets no shorthand.
  flags_.Bool(&version_requested_, "version", LookupShorthand("v") ? "" : "v", false, "version for " + Name());
}

// Does nothing if a "help" flag is in reach, including one inherited from an ancestor, so it can
// be called repeatedly. It must run before parsing, or --help would be an unknown flag.
void Command::InitDefaultHelpFlag() {
  if (LookupFlag("help")) return;
  const std::string name = Name();
  const std::string usage = "help for " + (name.empty() ? std::string("this command") : name);
  flags_.Bool(&help_flag_value_, "help", LookupShorthand("h") ? "" : "h", false, usage);
}

// Streams are read from the root, so SetOut on a sub-command has no effect on what is written
// here; the same holds for Err and OutOrStderr.
std::ostream& Command::Out() {
  Command& root = Root();
  return root.out_ ? *root.out_ : std::cout;
}

std::ostream& Command::Err() {
  Command& root = Root();
  return root.err_ ? *root.err_ : std::cerr;
}

std::ostream& Command::OutOrStderr() {
  Command& root = Root();
  return root.out_ ? *root.out_ : std::cerr;
}

namespace internal {
namespace {

// cobra's hasNoOptDefVal negated: unknown flags are assumed to take a value.
bool TakesValue(const Command& c, std::string_view name, bool shorthand) {
  // For a shorthand only the first letter counts. A flag that is not found also counts as taking a
  // value, since the command that defines it may not have been reached yet.
  const Flag* f = shorthand ? c.LookupShorthand(name.substr(0, 1)) : c.LookupFlag(name);
  return !(f && f->IsBool());
}

// Tells whether the next word belongs to this flag. "--output" and "-o" qualify unless they are
// bool flags; "--output=x" and "-ox" carry their value already. A bare "--" would count as a flag
// with a value, so callers test for it first.
bool IsFlagWithSeparateValue(const Command& c, std::string_view s) {
  if (s.find('=') != std::string_view::npos) return false;
  if (HasPrefix(s, "--")) return TakesValue(c, s.substr(2), false);
  return HasPrefix(s, "-") && s.size() == 2 && TakesValue(c, s.substr(1), true);
}

// cobra's stripFlags, quirks included (a trailing flag swallows nothing).
std::vector<std::string> StripFlags(const std::vector<std::string>& args, const Command& c) {
  // Collects the words that could be command names. With a value flag -o, the words "-o json get
  // pod" give "get" and "pod".
  std::vector<std::string> commands;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    if (s == "--") break;
    if (IsFlagWithSeparateValue(c, s)) {
      // At most one word is left and it is the flag's value, so no command name can follow.
      if (args.size() - i <= 1) break;
      i++;
      continue;
    }
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

// Removes the first positional equal to x, skipping flag values: with a value flag -n, "-n get
// get" becomes "-n get". Flags before the command name are kept, so they still reach the parser.
std::vector<std::string> ArgsMinusFirstX(const Command& c, const std::vector<std::string>& args,
                                         const std::string& x) {
  for (size_t pos = 0; pos < args.size(); pos++) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (IsFlagWithSeparateValue(c, s)) {
      pos++;
      continue;
    }
    if (!HasPrefix(s, "-") && s == x) {
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<ptrdiff_t>(pos));
      out.insert(out.end(), args.begin() + static_cast<ptrdiff_t>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

// Children are tried in the order they were added, so an earlier child's alias wins over a later
// child's name.
Command* FindNext(Command& c, std::string_view next) {
  for (const auto& cmd : c.Commands()) {
    if (cmd->Name() == next || cmd->HasAlias(next)) return cmd.get();
  }
  return nullptr;
}

}  // namespace

Error WithFlagSuggestions(const Command& c, const Error& err) {
  constexpr std::string_view kUnknown = "unknown flag: --";
  const std::string& msg = err.Message();
  // The error is recognised by its text, so this prefix must match the parser's message exactly.
  // Other errors pass through unchanged.
  if (!HasPrefix(msg, kUnknown)) return err;
  const std::string typed = ToLower(msg.substr(kUnknown.size()));
  std::vector<std::string> names;
  for (const Flag* f : c.MergedFlags()) {
    if (f->Hidden()) continue;
    // Accepts up to two edits or a typed prefix: "outptu" finds "output" by its distance, and
    // "verb" finds "verbose", three letters longer, by its prefix.
    if (Levenshtein(typed, f->Name(), true) <= 2 || HasPrefix(ToLower(f->Name()), typed)) {
      names.push_back("--" + f->Name());
    }
  }
  if (names.empty()) return err;
  std::string out = msg + "\n\nDid you mean this?";
  for (const auto& n : names) out += "\n\t" + n;
  // Wraps the original error instead of making a new one, so that the cause is kept.
  return Error::Wrap(std::move(out), err);
}

namespace {

Error UnknownCommandError(const Command& c, const std::string& arg) {
  std::string msg = fmt::format("unknown command {} for {}", Quote(arg), Quote(c.CommandPath()));
  const std::vector<std::string> suggestions = c.SuggestionsFor(arg);
  if (!suggestions.empty()) {
    msg += "\n\nDid you mean this?\n";
    for (const std::string& s : suggestions) msg += "\t" + s + "\n";
  }
  return Error(std::move(msg));
}

}  // namespace

// Each round consumes one command name: "remote add x" moves to remote with "add x", then to add
// with "x". The words are stripped again on each level because the command reached may know flags
// its parent does not. On an error, cmd still names the deepest command found, which Execute uses
// in its hint.
FindResult Find(Command& root, const std::vector<std::string>& args) {
  FindResult result{&root, args, std::nullopt};
  for (;;) {
    const std::vector<std::string> names = StripFlags(result.args, *result.cmd);
    if (names.empty()) break;
    Command* next = FindNext(*result.cmd, names[0]);
    if (!next) break;
    result.args = ArgsMinusFirstX(*result.cmd, result.args, names[0]);
    result.cmd = next;
  }
  Command& c = *result.cmd;
  // Groups reject unknown names at every level, not only at the root.
  if (!c.args && c.HasSubCommands() && (!c.Parent() || !c.Runnable())) {
    // Words left over here match no child. A runnable command below the root is exempt and gets
    // them as positionals, as does a command with its own validator.
    const std::vector<std::string> rest = StripFlags(result.args, c);
    if (!rest.empty()) result.err = UnknownCommandError(c, rest[0]);
  }
  return result;
}

// Looks flags up through the command, so inherited persistent flags are accepted and a nearer flag
// shadows an ancestor's.
Result<std::vector<std::string>> ParseCommandFlags(Command& cmd,
                                                   const std::vector<std::string>& args,
                                                   bool* saw_terminator) {
  FlagLookup lookup{
      [&cmd](std::string_view name) { return cmd.LookupFlag(name); },
      [&cmd](std::string_view shorthand) { return cmd.LookupShorthand(shorthand); },
  };
  return ParseFlagArgs(lookup, args, saw_terminator, cmd.interspersed);
}

Result<void> RunPersistentPreRun(Command& cmd, const std::vector<std::string>& args) {
  // The nearest hook wins and ends the search, so an ancestor's hook does not run as well. It
  // receives the command being executed, not the one that declares it.
  for (Command* p = &cmd; p; p = p->Parent()) {
    if (p->persistent_pre_run) return p->persistent_pre_run(cmd, args);
  }
  return {};
}

std::string GoList(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

}  // namespace internal

namespace {

// Go's %#q of a []string: backquoted where possible.
std::string BackquoteList(const std::vector<std::string>& items) {
  std::vector<std::string> parts;
  for (const std::string& s : items) {
    // A backquoted Go string has no escapes, so a word with a backquote or a control character
    // other than tab falls back to Quote.
    bool can_backquote = std::none_of(s.begin(), s.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c == '`' || (c < ' ' && c != '\t') || c == 0x7f;
    });
    parts.push_back(can_backquote ? "`" + s + "`" : Quote(s));
  }
  return "[" + Join(parts, " ") + "]";
}

std::string JoinGroup(const std::vector<std::string>& names) { return Join(names, " "); }

// Groups declared on cmd or an ancestor whose flags all apply to cmd, sorted
// and de-duplicated as cobra's annotation maps make them.
std::vector<std::vector<std::string>> ApplicableGroups(
    const Command& cmd, const std::vector<std::vector<std::string>>& (Command::*groups)() const) {
  std::vector<std::vector<std::string>> out;
  for (const Command* p = &cmd; p; p = p->Parent()) {
    for (const auto& group : (p->*groups)()) {
      // A group naming a flag this command can't see is skipped, for example one made of a
      // parent's local flags.
      bool all_defined = std::all_of(group.begin(), group.end(),
                                     [&cmd](const std::string& n) { return cmd.LookupFlag(n); });
      if (all_defined) out.push_back(group);
    }
  }
  // Sorting brings equal groups together for unique, and also fixes which violated group is
  // reported first.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return JoinGroup(a) < JoinGroup(b); });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const auto& a, const auto& b) { return JoinGroup(a) == JoinGroup(b); }),
            out.end());
  return out;
}

std::vector<std::string> SetFlags(const Command& cmd, const std::vector<std::string>& group) {
  std::vector<std::string> set;
  for (const std::string& name : group) {
    if (cmd.FlagChanged(name)) set.push_back(name);
  }
  std::sort(set.begin(), set.end());
  // A name repeated in a group must count once, or a single flag would seem to exclude itself.
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

// Checks the required groups first and reports the first failure. With an exclusive group "file
// url", setting both gives two names and an error; setting one or none passes.
Result<void> ValidateFlagGroups(const Command& cmd) {
  for (const auto& group : ApplicableGroups(cmd, &Command::OneRequiredGroups)) {
    if (SetFlags(cmd, group).empty()) {
      return Fail(
          Errorf("at least one of the flags in the group [{}] is required", JoinGroup(group)));
    }
  }
  for (const auto& group : ApplicableGroups(cmd, &Command::MutuallyExclusiveGroups)) {
    const std::vector<std::string> set = SetFlags(cmd, group);
    if (set.size() > 1) {
      return Fail(Errorf(
          "if any flags in the group [{}] are set none of the others can be; {} were all set",
          JoinGroup(group), internal::GoList(set)));
    }
  }
  return {};
}

// The order of the steps decides what the user sees. Flags are parsed first, as help and version
// are flags themselves; both are handled before the validator, so "get --help" works without the
// arguments that get requires.
Result<void> ExecuteCommand(Command& cmd, const std::vector<std::string>& args) {
  if (!cmd.deprecated.empty()) {
    cmd.OutOrStderr() << "Command " << Quote(cmd.Name()) << " is deprecated, " << cmd.deprecated
                      << "\n";
  }
  cmd.InitDefaultHelpFlag();
  cmd.InitDefaultVersionFlag();
  auto positionals = internal::ParseCommandFlags(cmd, args);
  if (!positionals) return Fail(internal::WithFlagSuggestions(cmd, positionals.error()));
  const Flag* help = cmd.LookupFlag("help");
  // Tests the value and not mere presence, so --help=false goes on to run the command.
  if (help && help->BoolValue()) {
    cmd.Out() << cmd.HelpString();
    return {};
  }
  // Comes before the Runnable check, so a root that is only a group can still answer --version.
  if (cmd.version && cmd.VersionRequested()) return cmd.version(cmd, *positionals);
  if (!cmd.Runnable()) {
    cmd.Out() << cmd.HelpString();
    return {};
  }
  // The validator runs before the hook, so wrong arguments are reported without the hook's side
  // effects.
  if (cmd.args) {
    if (auto r = cmd.args(cmd, *positionals); !r) return r;
  }
  // Like cobra: the hook runs before flag groups are checked.
  if (auto r = internal::RunPersistentPreRun(cmd, *positionals); !r) return r;
  if (auto r = ValidateFlagGroups(cmd); !r) return r;
  return cmd.run(cmd, *positionals);
}

}  // namespace

void InitDefaultHelpCommand(Command& root) {
  if (!root.HasSubCommands()) return;
  // An existing help command ends the call, so running Execute repeatedly does not add another.
  for (const auto& c : root.Commands()) {
    if (c->IsHelpCommand()) return;
  }
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->long_help = "Help provides help for any command in the application.\nSimply type " +
                    root.Name() + " help [path to command] for full details.";
  help->is_help_command_ = true;
  help->run = [](Command& c, const std::vector<std::string>& args) -> Result<void> {
    Command& root = c.Root();
    // Without arguments Find stays at the root, so plain "help" prints the root's help.
    internal::FindResult found = internal::Find(root, args);
    if (found.err) {
      c.OutOrStderr() << "Unknown help topic " << BackquoteList(args) << "\n";
      c.OutOrStderr() << root.UsageString();
      // An unknown topic prints the usage but counts as success, so Execute returns no error for
      // it.
      return {};
    }
    // The topic has not gone through ExecuteCommand, which would have added its --help flag.
    found.cmd->InitDefaultHelpFlag();
    found.cmd->Out() << found.cmd->HelpString();
    return {};
  };
  // "help <TAB>" offers the commands below the path typed so far.
  help->valid_args_function = [](Command& c, const std::vector<std::string>& args,
                                 std::string_view to_complete) {
    Completions out;
    out.directive = kCompNoFileComp;
    internal::FindResult found = internal::Find(c.Root(), args);
    if (found.err) return out;
    for (const auto& sub : found.cmd->Commands()) {
      // The help command is not "available" by definition, so it is let through by name of its own
      // check.
      if (!sub->IsAvailableCommand() && !sub->IsHelpCommand()) continue;
      if (HasPrefix(sub->Name(), to_complete)) out.candidates.push_back({sub->Name(), sub->short_help});
    }
    return out;
  };
  root.AddCommand(std::move(help));
}

Result<void> Execute(Command& start, const std::vector<std::string>& args) {
  // Any node of the tree may be passed in; lookup starts at the root regardless.
  Command& root = start.Root();
  InitDefaultHelpCommand(root);
  root.InitDefaultVersionFlag();
  // These two words are not commands in the tree, so they must be caught before Find, which could
  // reject them as unknown.
  if (!args.empty() && (args[0] == "__complete" || args[0] == "__completeNoDesc")) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    auto r = internal::RunCompletion(root, rest, args[0] == "__complete");
    if (!r) root.Err() << "Error: " << SanitizeControls(r.error().Message(), Controls::kText) << "\n";
    return r;
  }
  internal::FindResult found = internal::Find(root, args);
  if (found.err) {
    root.Err() << "Error: " << found.err->Message() << "\n"
               << "Run '" << found.cmd->CommandPath() << " --help' for usage.\n";
    return Fail(*found.err);
  }
  auto r = ExecuteCommand(*found.cmd, found.args);
  // An error without text only carries an exit status. Errors carry the
  // service's own texts, so no control character reaches the terminal.
  if (!r && !r.error().Message().empty()) {
    root.Err() << "Error: " << SanitizeControls(r.error().Message(), Controls::kText) << "\n";
  }
  return r;
}

}  // namespace tarvale::cli
