// The daemon's executable: where it is found, and which version it is.
#pragma once

#include <optional>
#include <string>

#include "apps/cli/ui/io.h"
#include "libs/base/error.h"

namespace tarvale::daemonctl {

// Beside the client, on PATH, under ~/.tarvale, else carried out of this client.
Result<std::string> findDaemonBinary();
// findDaemonBinary, extracting this client's daemon again when the one found
// reports another version (it would start a daemon that disagrees with us).
Result<std::string> FindCurrentDaemonBinary(const ui::IO& io);
// `exe --version`, trimmed; nothing when it fails or prints nothing.
std::optional<std::string> DaemonBinaryVersion(const std::string& exe);
// The error of a start or install without an executable to run.
Error DaemonNotFound(const Error& cause);

}  // namespace tarvale::daemonctl
