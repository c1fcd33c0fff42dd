// Wires the completion scripts into the user's shell start-up files.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tarvale::completions {

// The last element of $SHELL ("/usr/bin/zsh" → "zsh").
Result<std::string> DetectShell();

// Sets up completions for shell (any case) in the files under $HOME, once.
// Messages go to out.
Result<void> Setup(std::string_view shell, bool dry_run, std::ostream& out);

// Appends line (and a line feed) to the file at path unless marker occurs in it
// anywhere. The file is only ever appended to. True when appended (or, in a
// dry run, when it would have been).
Result<bool> appendToRCFile(const std::string& path, std::string_view line, std::string_view marker,
                            bool dry_run, std::ostream& out);

// The text for unsupported shell names.
Error unsupportedShell(std::string_view shell);

}  // namespace tarvale::completions
