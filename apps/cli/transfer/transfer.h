// Files in and out of a space over SFTP (`spaces push`, `spaces pull`), on an
// open SSH connection: a file or, with CopyOptions::recursive, a tree.
// Remote commands are exec.h's.
#pragma once

#include <string>

#include "apps/cli/transfer/options.h"
#include "apps/cli/transfer/stopper.h"
#include "libs/base/error.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::transfer {

// Copies a local regular file to remote_path, making missing remote
// directories. A remote_path ending in "/" or naming a remote directory
// receives the file under its own name, as scp does. The upload goes to a
// temporary file beside the target that replaces it only once complete, so a
// failure or a stop never leaves a half-written or emptied file behind. An
// existing file keeps its permissions; a new one gets the server's default.
// Returns the remote path written.
Result<std::string> Push(tunnel::SessionOpener& conn, const std::string& local_path,
                         const std::string& remote_path, const CopyOptions& opts = {});
// Copies a remote file to local_path; an existing local directory (or a path
// ending in "/") receives it under its remote name. The download goes to a
// temporary file beside the target that replaces it only once complete, so a
// failure never leaves a half-written or emptied file behind. Returns the
// local path written.
Result<std::string> Pull(tunnel::SessionOpener& conn, const std::string& remote_path,
                         const std::string& local_path, const CopyOptions& opts = {});
// Copies a remote file to fd as it arrives, in order (a pipe, a terminal).
Result<void> PullToFd(tunnel::SessionOpener& conn, const std::string& remote_path, int fd,
                      Stopper* stop = nullptr);
// Writes everything readable from src_fd to remote_path, the way Push does
// (`spaces push <id> - <remote-path>`).
Result<void> writeRemote(tunnel::SessionOpener& conn, int src_fd, const std::string& remote_path,
                         Stopper* stop = nullptr);

}  // namespace tarvale::transfer
