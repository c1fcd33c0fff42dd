// Remote commands on an open SSH connection (`spaces exec`).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::transfer {

struct ExecOptions {
  // Relayed to the command's standard input until it ends (then EOF is
  // sent); -1: the command reads EOF at once.
  int in_fd = -1;
  // A pseudo-terminal for the command (its standard error then comes with
  // its output, as on any terminal).
  std::optional<tunnel::PtyRequest> pty;
  // Readable: stop waiting and fail with ErrCanceled (the channel closes).
  int cancel_fd = -1;
  // Called with the running channel, and with nullptr before it goes, for
  // window-size changes from another thread.
  std::function<void(tunnel::Channel*)> attach;
};

// Runs command_line, passing its standard output and error to out_fd and
// err_fd. The remote exit status; 128 + n for a command ended by signal n
// (128 for a signal without a known number). An error means the command was
// not run or did not report how it ended.
Result<int> Exec(tunnel::SessionOpener& conn, const std::string& command_line, int out_fd,
                 int err_fd, const ExecOptions& opts = {});

}  // namespace tarvale::transfer
