/*
 * Builds checks on the number of positional arguments: each factory returns a closure that takes a
 * command and its arguments and gives success or an error text. Limits and help texts are captured
 * by value, because the closure runs after the factory has returned. The command serves only to
 * put its path into messages.
 */
#include "libs/cli/args.h"

#include "libs/base/strings.h"

namespace tarvale::cli {
namespace {

// Signed, so that counts compare with the int limits without conversion to unsigned.
int Count(const std::vector<std::string>& args) { return static_cast<int>(args.size()); }

}  // namespace

ArgsValidator NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Result<void> {
    // Only the first argument is named, however many there are.
    if (!args.empty()) {
      return Fail(Errorf("unknown command {} for {}", Quote(args[0]), Quote(cmd.CommandPath())));
    }
    return {};
  };
}

ArgsValidator ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
}

ArgsValidator ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Result<void> {
    if (Count(args) != n) return Fail(Errorf("accepts {} arg(s), received {}", n, Count(args)));
    return {};
  };
}

ArgsValidator MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Result<void> {
    if (Count(args) > n) {
      return Fail(Errorf("accepts at most {} arg(s), received {}", n, Count(args)));
    }
    return {};
  };
}

ArgsValidator MinimumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Result<void> {
    if (Count(args) < n) {
      return Fail(Errorf("requires at least {} arg(s), only received {}", n, Count(args)));
    }
    return {};
  };
}

ArgsValidator RangeArgs(int min, int max) {
  return [min, max](const Command&, const std::vector<std::string>& args) -> Result<void> {
    // Both limits are inclusive: with 1 and 2, one or two arguments pass and three fail.
    if (Count(args) < min || Count(args) > max) {
      return Fail(Errorf("accepts between {} and {} arg(s), received {}", min, max, Count(args)));
    }
    return {};
  };
}

ArgsValidator RequireArg(std::string name, std::string help) {
  return [name = std::move(name), help = std::move(help)](
             const Command& cmd, const std::vector<std::string>& args) -> Result<void> {
    // None and too many get separate messages, and only the first shows the help text. An empty
    // string still counts as an argument, as only the number is checked.
    if (args.empty()) {
      return Fail(Errorf("missing required argument <{}>\n\n{}\n\nRun '{} --help' for usage", name,
                         help, cmd.CommandPath()));
    }
    if (args.size() > 1) {
      return Fail(Errorf("expected 1 argument ({}), got {}\n\nRun '{} --help' for usage", name,
                         Count(args), cmd.CommandPath()));
    }
    return {};
  };
}

ArgsValidator RequireArgRange(int min, int max, std::string help) {
  return [min, max, help = std::move(help)](const Command& cmd,
                                            const std::vector<std::string>& args) -> Result<void> {
    // With min = 0 this branch can't be taken, and only the upper limit applies.
    if (Count(args) < min) {
      return Fail(Errorf("missing required argument\n\n{}\n\nRun '{} --help' for usage", help,
                         cmd.CommandPath()));
    }
    if (Count(args) > max) {
      return Fail(
          Errorf("too many arguments (expected at most {}, got {})\n\nRun '{} --help' for usage",
                 max, Count(args), cmd.CommandPath()));
    }
    return {};
  };
}

}  // namespace tarvale::cli
