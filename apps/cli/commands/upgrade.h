// `tarvale upgrade`: replaces this executable with the newest compatible
// build from the download service, verified by its SHA-256.
#pragma once

#include <memory>
#include <string>

#include "apps/cli/commands/context.h"
#include "libs/cli/command.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewUpgradeCmd(Context& ctx, const std::string& version);

std::string downloadBaseURL();
// Writes bytes over the running executable (links resolved) through a
// temporary file beside it, flushed to disk before and after the rename. The
// rename happens only when the new file is an executable for this machine
// that answers `version`.
Result<void> replaceSelf(const std::string& bytes);
Result<void> replaceFile(const std::string& path, const std::string& bytes);

}  // namespace tarvale::commands
