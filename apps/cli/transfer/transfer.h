// Files in and out of a space over SFTP, and remote commands, on an open SSH
// connection.
#pragma once

#include <string>

#include "libs/base/error.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::transfer {

// Copies a local file to remote_path, making missing remote directories.
Result<void> Push(tunnel::SshConnection& conn, const std::string& local_path,
                  const std::string& remote_path);
// Copies a remote file to local_path. The download goes to a temporary file
// beside local_path that replaces it only once complete, so a failure never
// leaves a half-written or emptied file behind.
Result<void> Pull(tunnel::SshConnection& conn, const std::string& remote_path,
                  const std::string& local_path);
// Writes everything readable from src_fd to remote_path.
Result<void> writeRemote(tunnel::SshConnection& conn, int src_fd, const std::string& remote_path);

// Runs command_line with standard input at EOF, passing its standard output
// and error to out_fd and err_fd. The remote exit status; 128 + n for a
// command ended by signal n (128 for a signal without a known number). An
// error means the command was not run or did not report how it ended.
Result<int> Exec(tunnel::SshConnection& conn, const std::string& command_line, int out_fd,
                 int err_fd);

}  // namespace tarvale::transfer
