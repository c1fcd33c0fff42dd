// The names a copy writes under until it is complete: ".<name>.tarvale-XXXXXX"
// beside the target, with six random letters and digits.
#pragma once

#include <string>

#include "libs/base/error.h"

namespace tarvale::transfer {

// ".<name>.tarvale-XXXXXX" for a file called name.
std::string TempName(const std::string& name);
// The same in target's directory (a remote path).
std::string RemoteTempName(const std::string& target);
// A new local file beside target, mode 0600 (no one else reads it before it
// is complete), opened into *fd.
Result<std::string> CreateTempBeside(const std::string& target, int* fd);

}  // namespace tarvale::transfer
