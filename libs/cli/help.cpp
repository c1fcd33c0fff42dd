/*
 * Builds the usage and help text of a command. HelpString puts the description in front of
 * UsageString, which joins the use line, the sub-command table, the flag tables from FlagUsages
 * and the examples. Headings take their style from the root command, so one setting covers the
 * whole tree.
 */
#include <algorithm>

#include "libs/base/strings.h"
#include "libs/cli/command.h"

namespace tarvale::cli {
namespace {

constexpr size_t kMinNamePadding = 11;

std::string TrimRightSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

bool AnyVisible(const std::vector<const Flag*>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->Hidden(); });
}

}  // namespace

std::string Command::Heading(std::string_view text) const {
  const Command& root = Root();
  return root.heading_style_ ? root.heading_style_(text) : std::string(text);
}

// The parent's longest name sets the width, but not below the minimum: 14 gives 14, while 6 gives
// 11.
size_t Command::NamePadding() const {
  if (!parent_ || kMinNamePadding > parent_->commands_max_name_len_) return kMinNamePadding;
  return parent_->commands_max_name_len_;
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  // A missing help flag still counts: it is added before anything is shown.
  bool has_flags = LookupFlag("help") == nullptr;
  for (const Flag* f : MergedFlags()) has_flags = has_flags || !f->Hidden();
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::UsageString() {
  // Must come before the flags are collected, or the help flag would be missing from the tables.
  InitDefaultHelpFlag();
  std::string out = Heading("Usage:") + "\n  " + UseLine();
  if (HasAvailableSubCommands()) {
    out += " [command]\n\n" + Heading("Commands:");
    for (const auto& c : commands_) {
      if (!c->IsAvailableCommand() && c->Name() != "help") continue;
      std::string name = c->Name();
      // The max keeps resize from cutting a name longer than the padding.
      name.resize(std::max(name.size(), c->NamePadding()), ' ');
      out += "\n  " + name + "  " + c->short_help;
    }
  }
  bool sections = false;
  if (const auto local = LocalFlags(); AnyVisible(local)) {
    // FlagUsages ends with a newline; trimming it leaves the spacing to the next section's own
    // "\n\n".
    out += "\n\n" + Heading("Flags:") + "\n" + TrimRightSpace(FlagUsages(local));
    sections = true;
  }
  if (const auto inherited = InheritedFlags(); AnyVisible(inherited)) {
    out += "\n\n" + Heading("Global Flags:") + "\n" + TrimRightSpace(FlagUsages(inherited));
    sections = true;
  }
  if (!example.empty()) {
    out += "\n\n" + Heading("Examples:") + "\n" + example;
    sections = true;
  }
  // The command table ends without a newline, so one suffices when no section followed it.
  out += sections ? "\n\n" : "\n";
  out += "Use \"" + CommandPath() + " [command] --help\" for more information.\n";
  return out;
}

std::string Command::HelpString() {
  std::string out;
  const std::string& text = long_help.empty() ? short_help : long_help;
  if (!text.empty()) out = TrimRightSpace(text) + "\n\n";
  if (Runnable() || HasSubCommands()) out += UsageString();
  return out;
}

}  // namespace tarvale::cli
