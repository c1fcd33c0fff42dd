// Pieces shared by the command, help and completion sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/cli/command.h"

namespace tarvale::cli::internal {

struct FindResult {
  Command* cmd = nullptr;  // deepest command reached, also on error
  std::vector<std::string> args;
  std::optional<Error> err;  // unknown command
};

// cobra's Find: walks sub-command names, skipping flags and their values.
FindResult Find(Command& root, const std::vector<std::string>& args);

Result<std::vector<std::string>> ParseCommandFlags(Command& cmd,
                                                   const std::vector<std::string>& args,
                                                   bool* saw_terminator = nullptr);

// Runs the nearest persistent pre-run hook from cmd up the tree.
Result<void> RunPersistentPreRun(Command& cmd, const std::vector<std::string>& args);

// An unknown long flag's error with the command's flags it may have meant.
Error WithFlagSuggestions(const Command& c, const Error& err);

// Byte-wise Levenshtein distance.
int Levenshtein(std::string_view a, std::string_view b, bool ignore_case);

// Handles `__complete` / `__completeNoDesc`; args follow the request word.
Result<void> RunCompletion(Command& root, const std::vector<std::string>& args, bool descriptions);

// Go's %v of a []string: "[a b c]".
std::string GoList(const std::vector<std::string>& items);

}  // namespace tarvale::cli::internal
