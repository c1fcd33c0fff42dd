/*
 * Answers a shell's request for completion candidates. RunCompletion passes the typed words to
 * GetCompletions, which finds the command, splits off a flag whose value is being typed, and
 * parses the remaining flags. It then offers flag names, or else subcommand names followed by
 * whatever the command's own function returns. Candidates and directive gather in one Completions
 * object, printed at the end even after a failure. FindFlagValue has to run before the flags are
 * parsed, since a trailing flag still waiting for its value would fail the parse.
 */
#include <algorithm>

#include "libs/base/strings.h"
#include "libs/cli/command.h"
#include "libs/cli/internal.h"

namespace tarvale::cli {
namespace {

// The directive is a bit set, so one value can give several names, joined in table order; with no
// known bit set the result is the default name.
std::string DirectiveString(int d) {
  if (d >= 64) return fmt::format("ERROR: unexpected ShellCompDirective value: {}", d);
  static constexpr std::pair<int, const char*> kNames[] = {
      {kCompError, "ShellCompDirectiveError"},
      {kCompNoSpace, "ShellCompDirectiveNoSpace"},
      {kCompNoFileComp, "ShellCompDirectiveNoFileComp"},
      {kCompFilterFileExt, "ShellCompDirectiveFilterFileExt"},
      {kCompFilterDirs, "ShellCompDirectiveFilterDirs"},
      {kCompKeepOrder, "ShellCompDirectiveKeepOrder"},
  };
  std::vector<std::string> names;
  for (const auto& [bit, name] : kNames) {
    if (d & bit) names.emplace_back(name);
  }
  if (names.empty()) return "ShellCompDirectiveDefault";
  return Join(names, ", ");
}

// A bare "-" and the terminator "--" both fail these tests, so neither is taken for a flag waiting
// for a value.
bool IsFlagArg(std::string_view arg) {
  return (arg.size() >= 3 && HasPrefix(arg, "--")) ||
         (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-');
}

// A one-letter name is a shorthand, as cobra's findFlag reads it.
Flag* FindFlag(const Command& cmd, std::string_view name) {
  if (name.size() == 1) return cmd.LookupShorthand(name);
  return cmd.LookupFlag(name);
}

const CompletionFunc* FindFlagCompletion(const Command& cmd, const Flag& flag) {
  for (const Command* p = &cmd; p; p = p->Parent()) {
    const CompletionFunc* fn = p->FlagCompletionFunc(flag.Name());
    // Comparing addresses, not just names, keeps a parent's function from serving a different flag
    // that happens to share the name.
    if (fn && p->LookupFlag(flag.Name()) == &flag) return fn;
  }
  return nullptr;
}

// Relies on the flags having been parsed already, since Changed() is what drops the used ones.
// Typing "-" matches both "--output" and "-o", while "--" matches only the long form.
void AddFlagNames(const Flag& flag, std::string_view to_complete, Completions& out) {
  if (flag.Hidden()) return;
  // Repeatable flags stay on offer after their first use.
  if (flag.Changed() && flag.TypeName() != "stringArray") return;
  const std::string long_name = "--" + flag.Name();
  if (HasPrefix(long_name, to_complete)) out.candidates.push_back({long_name, flag.Usage()});
  if (!flag.Shorthand().empty()) {
    const std::string short_name = "-" + flag.Shorthand();
    if (HasPrefix(short_name, to_complete)) out.candidates.push_back({short_name, flag.Usage()});
  }
}

std::vector<const Flag*> SortedByName(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  return flags;
}

// Whether a flag's value is being completed ("--flag <word>", "--flag=<word>").
struct FlagValue {
  Flag* flag = nullptr;
  std::optional<Error> err;  // the command has no flag of that name
};

// On a flag's value, final_args loses the flag's word and to_complete becomes the value.
FlagValue FindFlagValue(Command& cmd, std::vector<std::string>& final_args, std::string& to_complete) {
  FlagValue out;
  // A word like "--out" is a flag name still being typed, not a value, so the caller lists flag
  // names for it.
  if (!to_complete.empty() && to_complete[0] == '-' && to_complete.find('=') == std::string::npos) return out;
  std::string flag_name;
  std::string value = to_complete;
  std::vector<std::string> kept = final_args;
  bool with_equal = false;
  if (const size_t eq = to_complete.find('='); !to_complete.empty() && to_complete[0] == '-') {
    // "--output=js" gives "output" and "js". For "-vo=js" the '=' is at 3, so the letter before
    // it, "o", is the flag and the others in the cluster are ignored.
    flag_name = HasPrefix(to_complete.substr(0, eq), "--") ? to_complete.substr(2, eq - 2)
                                                           : to_complete.substr(eq - 1, 1);
    value = to_complete.substr(eq + 1);
    with_equal = true;
  } else if (!final_args.empty() && IsFlagArg(final_args.back()) &&
             final_args.back().find('=') == std::string::npos) {
    const std::string& prev = final_args.back();
    flag_name = HasPrefix(prev, "--") ? prev.substr(2) : prev.substr(prev.size() - 1);
    // The popped word is the flag still lacking its value; left in, it would make the later parse
    // fail. For "--flag=value" nothing is popped, because the word being completed was never in
    // final_args.
    kept.pop_back();
  }
  if (flag_name.empty()) return out;
  out.flag = FindFlag(cmd, flag_name);
  if (!out.flag) {
    // Recorded rather than acted on, because only the parse can tell whether a "--" makes this
    // word an ordinary positional.
    out.err = Errorf("Subcommand '{}' does not support flag '{}'", cmd.Name(), flag_name);
  } else if (!with_equal && out.flag->IsBool()) {
    out.flag = nullptr;  // a bool takes no separate value: the word is positional
  } else {
    final_args = std::move(kept);
    to_complete = std::move(value);
  }
  return out;
}

// The subcommands, while no positional and no local flag came yet.
void AddSubcommandNames(Command& cmd, const std::vector<std::string>& final_args, std::string_view to_complete,
                        Completions& out) {
  const std::vector<Flag*> local = cmd.Flags().All();
  const bool local_flag_used = std::any_of(local.begin(), local.end(), [](const Flag* f) { return f->Changed(); });
  if (!final_args.empty() || local_flag_used) return;
  for (const auto& sub : cmd.Commands()) {
    if (!sub->IsAvailableCommand() && !sub->IsHelpCommand()) continue;
    if (HasPrefix(sub->Name(), to_complete)) out.candidates.push_back({sub->Name(), sub->short_help});
    // Set even when the prefix does not match, so a mistyped subcommand does not fall back to file
    // names.
    out.directive = kCompNoFileComp;
  }
}

// What the command's own function offers for the flag's value or for its
// positionals; its directive replaces the one so far.
Result<void> AddFromFunction(Command& cmd, const Flag* flag, const std::vector<std::string>& final_args,
                             const std::string& to_complete, Completions& out) {
  const CompletionFunc* fn = nullptr;
  if (flag) {
    // A flag without a function of its own gets no candidates; the positional function is not
    // tried in its place.
    fn = FindFlagCompletion(cmd, *flag);
  } else if (cmd.valid_args_function) {
    fn = &cmd.valid_args_function;
  }
  if (!fn) return {};
  // The application's hook prepares state (tokens, endpoints) the functions use.
  if (auto r = internal::RunPersistentPreRun(cmd, final_args); !r) return r;
  Completions more = (*fn)(cmd, final_args, to_complete);
  out.candidates.insert(out.candidates.end(), more.candidates.begin(), more.candidates.end());
  out.directive = more.directive;
  return {};
}

// cobra's getCompletions.
Result<void> GetCompletions(Command& root, const std::vector<std::string>& args, Command*& final,
                            Completions& out) {
  // The last word is the one being completed and may be empty; args itself must not be empty,
  // which RunCompletion checks.
  std::string to_complete = args.back();
  const std::vector<std::string> trimmed(args.begin(), args.end() - 1);
  internal::FindResult found = internal::Find(root, trimmed);
  if (found.err) {
    return Fail(Errorf("unable to find a command for arguments: {}", internal::GoList(trimmed)));
  }
  Command& cmd = *found.cmd;
  // Set before the steps that can still fail, so that RunCompletion writes to this command's
  // streams; if no command is found it stays the root.
  final = &cmd;
  // Needed before parsing, so that "--help" is known and the lookup below can find it.
  cmd.InitDefaultHelpFlag();
  std::vector<std::string> final_args = found.args;
  const FlagValue value = FindFlagValue(cmd, final_args, to_complete);

  bool saw_terminator = false;
  auto parsed = internal::ParseCommandFlags(cmd, final_args, &saw_terminator);
  if (!parsed) {
    return Fail(Errorf("Error while parsing flags from args {}: {}", internal::GoList(final_args),
                       parsed.error().Message()));
  }
  // After "--" every word is positional.
  const bool flag_completion = !saw_terminator;
  if (value.err && flag_completion) return Fail(*value.err);
  // Once help is requested nothing else on the line matters, so the list stays empty.
  if (const Flag* help = cmd.LookupFlag("help"); help && help->Changed()) {
    out.directive = kCompNoFileComp;
    return {};
  }
  final_args = *parsed;

  // to_complete may by now hold a flag's value: "--n=-5" leaves "-5", which the value.flag test
  // keeps from being read as a flag name.
  if (!value.flag && !to_complete.empty() && to_complete[0] == '-' &&
      to_complete.find('=') == std::string::npos && flag_completion) {
    for (const Flag* f : SortedByName(cmd.InheritedFlags())) AddFlagNames(*f, to_complete, out);
    for (const Flag* f : SortedByName(cmd.LocalFlags())) AddFlagNames(*f, to_complete, out);
    out.directive = kCompNoFileComp;
    return {};
  }
  if (!value.flag) AddSubcommandNames(cmd, final_args, to_complete, out);
  // Past "--" the word is positional even after a flag's name.
  return AddFromFunction(cmd, flag_completion ? value.flag : nullptr, final_args, to_complete, out);
}

}  // namespace

Result<void> internal::RunCompletion(Command& root, const std::vector<std::string>& args,
                                     bool descriptions) {
  if (args.empty()) return Fail(Error("requires at least 1 arg(s), only received 0"));
  Completions result;
  Command* final = &root;
  // A failure is reported through the directive and the error stream; the function still returns
  // success.
  if (auto r = GetCompletions(root, args, final, result); !r) {
    root.Err() << "[Error] " << r.error().Message() << "\n";
    result.directive = kCompError;
  }
  std::ostream& out = final->Out();
  for (const Candidate& c : result.candidates) {
    // Only the first line: the shell scripts read one candidate per line. No
    // control character either: candidates are often the service's text, and
    // a shell prints them as they are.
    const size_t nl = c.value.find('\n');
    // Without a newline nl is npos and the whole value is kept.
    std::string line = StripControls(std::string_view(c.value).substr(0, nl));
    // A value cut at a newline loses its description too: "a\nb" prints just "a". The tab between
    // value and description is added after stripping, so that it survives.
    if (descriptions && !c.description.empty() && nl == std::string::npos) {
      line += "\t" + StripControls(std::string_view(c.description).substr(0, c.description.find('\n')));
    }
    out << TrimSpace(line) << "\n";
  }
  out << ":" << result.directive << "\n";
  final->Err() << "Completion ended with directive: " << DirectiveString(result.directive) << "\n";
  return {};
}

}  // namespace tarvale::cli
