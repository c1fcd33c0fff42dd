// Where and how a space's commands run: in the space's directory, inside
// bubblewrap when it works here (the directory seen as /home/agent).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "libs/base/error.h"

namespace tarvale::devserver {

struct SpaceSandbox {
  std::string dir;  // holds shared/ and workspace/
  bool bwrap = false;
};

// Whether bubblewrap can start a sandbox on this machine; probed once.
bool SandboxAvailable();

// Creates the space's directory with shared/ and workspace/ under data_dir.
Result<SpaceSandbox> PrepareSpaceDir(const std::string& data_dir, const std::string& space_id,
                                     bool sandbox);

struct PtySize {
  int cols = 80, rows = 24;
};

struct ChildProcess {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // with a pty: in == out (the master), err == -1
};

// Starts argv in the sandbox with HOME and the working directory at the space's
// home; with a pty, on a fresh pseudo-terminal of that size and terminal type.
Result<ChildProcess> SpawnInSpace(const SpaceSandbox& box, const std::vector<std::string>& argv,
                                  const PtySize* pty, const std::string& term);

}  // namespace tarvale::devserver
