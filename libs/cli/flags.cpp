/*
 * Binds flags to variables owned by the caller, fills them from command-line arguments and prints
 * the usage table. A FlagSet writes the default into the variable and then builds a Flag around
 * the pointer, which renders the default text from it. ParseFlagArgs finds flags through two
 * lookup callbacks and stores each value through SetFlag and Flag::Set, which convert it by the
 * pointer's type. FlagUsages reads the same Flag objects. Only raw pointers to the variables are
 * held, so they must outlive the flags.
 */
#include "libs/cli/flags.h"

#include <algorithm>
#include <stdexcept>

#include "libs/base/strings.h"
#include "libs/cli/values.h"

namespace tarvale::cli {
namespace {

// Merges lambdas into one visitor for std::visit. A new alternative in Flag::Target breaks the
// build at each visit below until it gets its own lambda.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Go's %q applied to a single byte (a quoted character literal).
std::string QuoteChar(unsigned char c) {
  std::string out = "'";
  if (c == '\'' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
  } else if (c >= 0xa0) {
    AppendRune(out, c);
  } else {
    // Reuse Go's escapes for control characters; strip the double quotes.
    const std::string q = Quote(std::string(1, static_cast<char>(c)));
    // Quote adds a double quote at each end: a tab comes back as the four characters "\t", and \t
    // remains.
    out += q.substr(1, q.size() - 2);
  }
  out += '\'';
  return out;
}

}  // namespace

// The default is read through target, so target must already point at a variable that holds it.
// Its text is kept because Set later overwrites the variable.
Flag::Flag(std::string name, std::string shorthand, std::string usage, Target target)
    : name_(std::move(name)),
      shorthand_(std::move(shorthand)),
      usage_(std::move(usage)),
      target_(target) {
  def_value_ = std::visit(Overloaded{
                              [](std::string* p) { return *p; },
                              [](bool* p) { return std::string(*p ? "true" : "false"); },
                              [](int64_t* p) { return std::to_string(*p); },
                              [](std::chrono::nanoseconds* p) { return FormatGoDuration(*p); },
                              [](std::vector<std::string>* p) { return FormatStringArray(*p); },
                          },
                          target_);
}

std::string_view Flag::TypeName() const {
  return std::visit(Overloaded{
                        [](std::string*) { return std::string_view("string"); },
                        [](bool*) { return std::string_view("bool"); },
                        [](int64_t*) { return std::string_view("int"); },
                        [](std::chrono::nanoseconds*) { return std::string_view("duration"); },
                        [](std::vector<std::string>*) { return std::string_view("stringArray"); },
                    },
                    target_);
}

// Decides whether usage omits the default. It compares the stored text and not the variable, so
// parsing does not change the answer. The literals must match what the constructor renders for
// each type.
bool Flag::DefaultIsZero() const {
  return std::visit(Overloaded{
                        [&](std::string*) { return def_value_.empty(); },
                        [&](bool*) { return def_value_ == "false"; },
                        [&](int64_t*) { return def_value_ == "0"; },
                        [&](std::chrono::nanoseconds*) { return def_value_ == "0s"; },
                        [&](std::vector<std::string>*) { return def_value_ == "[]"; },
                    },
                    target_);
}

// Converts first and writes only on success: a rejected text leaves the variable and changed_ as
// they were. Strings and arrays take whatever text they get, even an empty one.
Result<void> Flag::Set(std::string_view value) {
  Result<void> result = std::visit(Overloaded{
                                       [&](std::string* p) -> Result<void> {
                                         *p = std::string(value);
                                         return {};
                                       },
                                       [&](bool* p) -> Result<void> {
                                         auto v = ParseGoBool(value);
                                         if (!v) return Fail(v.error());
                                         *p = *v;
                                         return {};
                                       },
                                       [&](int64_t* p) -> Result<void> {
                                         auto v = ParseGoInt(value);
                                         if (!v) return Fail(v.error());
                                         *p = *v;
                                         return {};
                                       },
                                       [&](std::chrono::nanoseconds* p) -> Result<void> {
                                         auto v = ParseGoDuration(value);
                                         if (!v) return Fail(v.error());
                                         *p = *v;
                                         return {};
                                       },
                                       [&](std::vector<std::string>* p) -> Result<void> {
                                         // The first occurrence drops the default and later ones
                                         // append: with default [a], setting b and then c gives
                                         // [b, c]. The mark is not reset here, so a second parse
                                         // over the same Flag keeps appending.
                                         if (!array_replaced_) {
                                           p->clear();
                                           array_replaced_ = true;
                                         }
                                         p->emplace_back(value);
                                         return {};
                                       },
                                   },
                                   target_);
  if (result) changed_ = true;
  return result;
}

// A clash throws before the set is touched. Flags are held by unique_ptr, so pointers handed out
// by the lookups stay valid when flags_ grows.
void FlagSet::Add(std::unique_ptr<Flag> flag) {
  if (Lookup(flag->Name())) throw std::logic_error("flag redefined: " + flag->Name());
  if (!flag->Shorthand().empty() && ShorthandLookup(flag->Shorthand())) {
    throw std::logic_error("shorthand redefined: " + flag->Shorthand());
  }
  flags_.push_back(std::move(flag));
}

// *p gets the default before Add because the Flag constructor reads it from there; the other
// registration methods keep the same order. Reversed, usage would show the variable's earlier
// content.
void FlagSet::String(std::string* p, std::string name, std::string shorthand, std::string def,
                     std::string usage) {
  *p = std::move(def);
  Add(std::make_unique<Flag>(std::move(name), std::move(shorthand), std::move(usage), p));
}

void FlagSet::Bool(bool* p, std::string name, std::string shorthand, bool def, std::string usage) {
  *p = def;
  Add(std::make_unique<Flag>(std::move(name), std::move(shorthand), std::move(usage), p));
}

void FlagSet::Int(int64_t* p, std::string name, std::string shorthand, int64_t def,
                  std::string usage) {
  *p = def;
  Add(std::make_unique<Flag>(std::move(name), std::move(shorthand), std::move(usage), p));
}

void FlagSet::Duration(std::chrono::nanoseconds* p, std::string name, std::string shorthand,
                       std::chrono::nanoseconds def, std::string usage) {
  *p = def;
  Add(std::make_unique<Flag>(std::move(name), std::move(shorthand), std::move(usage), p));
}

void FlagSet::StringArray(std::vector<std::string>* p, std::string name, std::string shorthand,
                          std::vector<std::string> def, std::string usage) {
  *p = std::move(def);
  Add(std::make_unique<Flag>(std::move(name), std::move(shorthand), std::move(usage), p));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::ShorthandLookup(std::string_view shorthand) const {
  // Flags without a shorthand store an empty one, so an empty query would match the first of them.
  if (shorthand.empty()) return nullptr;
  for (const auto& f : flags_) {
    if (f->Shorthand() == shorthand) return f.get();
  }
  return nullptr;
}

bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f && f->Changed();
}

void FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) throw std::logic_error("no such flag: " + std::string(name));
  f->SetHidden(true);
}

std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

std::string FlagSet::FlagUsages() const {
  std::vector<const Flag*> flags;
  for (const auto& f : flags_) flags.push_back(f.get());
  return cli::FlagUsages(std::move(flags));
}

// The first pass builds each flag's left column and tracks the widest, the second pads to that
// width. The vector comes by value because it is sorted in place. Without visible flags the result
// is empty.
std::string FlagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (const Flag* flag : flags) {
    if (flag->Hidden()) continue;
    Line line;
    line.head = flag->Shorthand().empty() ? "      --" + flag->Name()
                                          : "  -" + flag->Shorthand() + ", --" + flag->Name();
    // A `name` in backquotes replaces the type name (pflag's UnquoteUsage).
    std::string usage = flag->Usage();
    std::string varname;
    bool quoted = false;
    // Only the first complete pair counts: "write to `file` now" yields the name file and the text
    // "write to file now". A lone backquote stays.
    if (size_t i = usage.find('`'); i != std::string::npos) {
      if (size_t j = usage.find('`', i + 1); j != std::string::npos) {
        varname = usage.substr(i + 1, j - i - 1);
        usage = usage.substr(0, i) + varname + usage.substr(j + 1);
        // Kept apart from varname because an empty pair of backquotes also suppresses the type
        // name.
        quoted = true;
      }
    }
    if (!quoted && !flag->IsBool()) varname = std::string(flag->TypeName());
    if (!varname.empty()) line.head += " " + varname;
    // +1 stands for pflag's \x00 placeholder.
    maxlen = std::max(maxlen, line.head.size() + 1);
    line.usage = usage;
    if (!flag->DefaultIsZero()) {
      if (std::holds_alternative<std::string*>(flag->target_)) {
        line.usage += " (default " + Quote(flag->DefValue()) + ")";
      } else {
        line.usage += " (default " + flag->DefValue() + ")";
      }
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  // A longest head of 20 makes maxlen 21. That line gets three blanks, so its usage starts after
  // 23 characters, the same 21 + 2 used here.
  const std::string continuation = "\n" + std::string(maxlen + 2, ' ');
  for (const Line& line : lines) {
    // Fprintln(head, spacing, usage) with spacing = maxlen - len(head).
    out += line.head + " " + std::string(maxlen - line.head.size(), ' ') + " ";
    for (char c : line.usage) {
      if (c == '\n') {
        out += continuation;
      } else {
        out += c;
      }
    }
    out += '\n';
  }
  return out;
}

namespace {

std::string FlagDisplayName(const Flag& flag) {
  if (flag.Shorthand().empty()) return "--" + flag.Name();
  return "-" + flag.Shorthand() + ", --" + flag.Name();
}

Result<void> SetFlag(Flag& flag, std::string_view value) {
  auto r = flag.Set(value);
  if (!r) {
    return Fail(Errorf("invalid argument {} for {} flag: {}", Quote(value),
                       Quote(FlagDisplayName(flag)), r.error().Message()));
  }
  return {};
}

}  // namespace

// The index next is shared with take, which advances it when a flag consumes the following
// argument. Values are stored as they are met, so after an error the flags before it keep theirs.
// Both callbacks must be set; null from them means an unknown name.
Result<std::vector<std::string>> ParseFlagArgs(const FlagLookup& lookup,
                                               const std::vector<std::string>& args,
                                               bool* saw_terminator, bool interspersed) {
  if (saw_terminator) *saw_terminator = false;
  std::vector<std::string> positionals;
  size_t next = 0;
  auto take = [&](std::string& out) {
    if (next >= args.size()) return false;
    out = args[next++];
    return true;
  };
  while (next < args.size()) {
    const std::string& s = args[next++];
    if (s.size() < 2 || s[0] != '-') {
      positionals.push_back(s);
      if (!interspersed) {
        positionals.insert(positionals.end(), args.begin() + static_cast<ptrdiff_t>(next),
                           args.end());
        break;
      }
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        if (saw_terminator) *saw_terminator = true;
        positionals.insert(positionals.end(), args.begin() + static_cast<ptrdiff_t>(next),
                           args.end());
        break;
      }
      std::string_view name = std::string_view(s).substr(2);
      if (name[0] == '-' || name[0] == '=') return Fail(Errorf("bad flag syntax: {}", s));
      std::string value;
      bool has_value = false;
      // Splits at the first "=": --env=A=b gives env and A=b. --env= counts as an empty value and
      // does not consume the next argument.
      if (size_t eq = name.find('='); eq != std::string_view::npos) {
        value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
        has_value = true;
      }
      Flag* flag = lookup.by_name(name);
      if (!flag) return Fail(Errorf("unknown flag: --{}", name));
      if (!has_value) {
        // In --verbose false a bool leaves the second word as a positional. Other types take the
        // next argument even when it starts with a dash.
        if (flag->IsBool()) {
          value = "true";
        } else if (!take(value)) {
          return Fail(Errorf("flag needs an argument: {}", s));
        }
      }
      if (auto r = SetFlag(*flag, value); !r) return Fail(r.error());
      continue;
    }
    // A cluster of shorthands; the last one may take a value.
    std::string_view shorts = std::string_view(s).substr(1);
    // One shorthand per round. For -vn5 with a bool v and an int n, the first round sets v and
    // leaves n5; the second gives 5 to n and leaves nothing.
    while (!shorts.empty()) {
      const unsigned char c = static_cast<unsigned char>(shorts[0]);
      Flag* flag = lookup.by_shorthand(shorts.substr(0, 1));
      if (!flag) {
        return Fail(Errorf("unknown shorthand flag: {} in -{}", QuoteChar(c), shorts));
      }
      std::string value;
      std::string_view rest = shorts.substr(1);
      // Tested before the bool case so that -v=false can switch a bool off. At least one character
      // must follow the "=".
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = std::string(shorts.substr(2));
        rest = {};
      } else if (flag->IsBool()) {
        value = "true";
      } else if (shorts.size() > 1) {
        value = std::string(shorts.substr(1));
        rest = {};
      } else if (!take(value)) {
        return Fail(Errorf("flag needs an argument: {} in -{}", QuoteChar(c), shorts));
      }
      if (auto r = SetFlag(*flag, value); !r) return Fail(r.error());
      shorts = rest;
    }
  }
  return positionals;
}

}  // namespace tarvale::cli
