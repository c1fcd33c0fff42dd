// Runs child processes (sshfs, fusermount, systemctl, xdg-open, …) without a shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "libs/base/error.h"

namespace tarvale {

struct ProcessOptions {
  std::vector<std::string> argv;                    // argv[0] is looked up on PATH
  std::optional<std::vector<std::string>> env;      // replaces the environment when set
  std::string dir;                                  // working directory; empty = inherit
  bool new_process_group = false;                   // child leads its own group
  bool new_session = false;                         // child leads its own session (detached)
  bool close_other_fds = true;                      // only 0, 1 and 2 reach the child
  bool capture_output = true;                       // else stdout/stderr are inherited
  std::optional<std::string> stdin_data;            // else stdin is /dev/null
  std::optional<std::chrono::milliseconds> timeout; // the group/child is killed on expiry
  int stdout_fd = -1;  // StartProcess: the child's stdout when set (else inherited)
  int stderr_fd = -1;  // StartProcess: the child's stderr when set (else inherited)
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Starts a process and waits for it. Failing to start is an error ("exec <name>: <cause>");
// a non-zero exit is not.
Result<ProcessResult> RunProcess(const ProcessOptions& opts);

// Starts a process without waiting (stdio inherited or /dev/null per options).
Result<pid_t> StartProcess(const ProcessOptions& opts);

// Searches PATH like the shell does; empty when not found.
std::string LookPath(const std::string& name);

// The running program's own file, from /proc/self/exe.
Result<std::string> ExecutablePath();

}  // namespace tarvale
