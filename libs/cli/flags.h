// Flags and flag sets with pflag's parsing rules and usage layout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/error.h"

namespace tarvale::cli {

class Flag {
 public:
  using Target = std::variant<std::string*, bool*, int64_t*, std::chrono::nanoseconds*,
                              std::vector<std::string>*>;

  Flag(std::string name, std::string shorthand, std::string usage, Target target);

  const std::string& Name() const { return name_; }
  const std::string& Shorthand() const { return shorthand_; }
  const std::string& Usage() const { return usage_; }
  // The default as pflag renders it ("15m0s", "[a,b]", "false", ...).
  const std::string& DefValue() const { return def_value_; }
  // pflag's type name: "string", "bool", "int", "duration", "stringArray".
  std::string_view TypeName() const;
  bool IsBool() const { return std::holds_alternative<bool*>(target_); }
  // The current value of a bool flag; false for other types.
  bool BoolValue() const { return IsBool() && *std::get<bool*>(target_); }
  bool Changed() const { return changed_; }
  bool Hidden() const { return hidden_; }
  void SetHidden(bool hidden) { hidden_ = hidden; }

  // Parses and stores one occurrence; marks the flag changed. The error is
  // Go's reason text (e.g. `strconv.ParseInt: parsing "x": invalid syntax`).
  Result<void> Set(std::string_view value);

 private:
  bool DefaultIsZero() const;
  friend std::string FlagUsages(std::vector<const Flag*> flags);

  std::string name_, shorthand_, usage_, def_value_;
  Target target_;
  bool changed_ = false;
  bool hidden_ = false;
  bool array_replaced_ = false;  // the first occurrence replaces the default
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void String(std::string* p, std::string name, std::string shorthand, std::string def,
              std::string usage);
  void Bool(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  void Int(int64_t* p, std::string name, std::string shorthand, int64_t def, std::string usage);
  void Duration(std::chrono::nanoseconds* p, std::string name, std::string shorthand,
                std::chrono::nanoseconds def, std::string usage);
  void StringArray(std::vector<std::string>* p, std::string name, std::string shorthand,
                   std::vector<std::string> def, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(std::string_view shorthand) const;
  bool Changed(std::string_view name) const;
  void MarkHidden(std::string_view name);
  // In definition order.
  std::vector<Flag*> All() const;
  bool Empty() const { return flags_.empty(); }

  std::string FlagUsages() const;

 private:
  void Add(std::unique_ptr<Flag> flag);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// pflag's FlagUsages over any collection of flags: sorted by name, hidden ones
// skipped, usage aligned three columns after the longest flag column.
std::string FlagUsages(std::vector<const Flag*> flags);

// Resolves names during parsing; the merged view of a command's flags.
struct FlagLookup {
  std::function<Flag*(std::string_view)> by_name;
  std::function<Flag*(std::string_view)> by_shorthand;
};

// pflag's parseArgs. Returns the positionals; *saw_terminator tells whether a
// "--" ended flag parsing. Without interspersed, the first positional ends
// flag parsing and everything from it on is returned as it stands.
Result<std::vector<std::string>> ParseFlagArgs(const FlagLookup& lookup,
                                               const std::vector<std::string>& args,
                                               bool* saw_terminator = nullptr,
                                               bool interspersed = true);

}  // namespace tarvale::cli
