// Shell completion scripts generated from a command tree. Every script asks
// the program itself (`__complete`) for what the tree cannot say statically:
// candidates that commands compute at run time.
#pragma once

#include <ostream>

#include "libs/cli/command.h"

namespace tarvale::cli {

// Static tree of commands and flags; the program is asked only for dynamic
// candidates (`__completeNoDesc`). Needs no bash-completion package.
void GenBashCompletion(Command& root, std::ostream& out);
// These three ask the program for every candidate, with descriptions.
void GenZshCompletion(Command& root, std::ostream& out);
void GenFishCompletion(Command& root, std::ostream& out);
void GenPowerShellCompletion(Command& root, std::ostream& out);

}  // namespace tarvale::cli
