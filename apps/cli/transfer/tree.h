// Whole directory trees over one SFTP client (push -r, pull -r).
#pragma once

#include <string>

#include "apps/cli/transfer/options.h"
#include "libs/base/error.h"
#include "libs/tunnel/sftp.h"

namespace tarvale::transfer {

// Copies the local directory local_root to remote, as `scp -r` does: into
// remote/<name> when remote is a directory or ends in "/", else to remote
// itself. Regular files go to temporary names and are renamed into place
// once complete; symbolic links are copied as links (never followed below
// the root); modes are kept. Many files are under way at once. Returns the
// remote directory written.
Result<std::string> PushTree(tunnel::SftpClient& client, const std::string& local_root, const std::string& remote,
                             const CopyOptions& opts);
// The same from the space: the remote directory remote_root to local (or
// local/<name>). Names from the server that could leave the tree are
// refused, and nothing below the root is reached through a symbolic link.
Result<std::string> PullTree(tunnel::SftpClient& client, const std::string& remote_root, const std::string& local,
                             const CopyOptions& opts);

}  // namespace tarvale::transfer
