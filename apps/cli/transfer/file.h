// One regular file over an open SFTP client, in either direction. Each goes
// to a temporary file beside its target that replaces the target only once
// complete, so that a failure or a stop never leaves a half-written or
// emptied file behind.
#pragma once

#include <cstdint>
#include <string>

#include "apps/cli/transfer/options.h"
#include "libs/base/error.h"
#include "libs/tunnel/sftp.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::transfer {

// Writes src_fd to remote_path, making missing remote directories; into_dir:
// the name the file takes when remote_path ends in "/" or names a directory
// ("" to write remote_path itself). A symbolic link's target is replaced; an
// existing file keeps its permissions, a new one gets the server's default.
// conn and size (src_fd's, when it is a regular file) let a large file go over
// several channels. Returns the remote path written.
Result<std::string> UploadFile(tunnel::SftpClient& client, int src_fd, std::string remote_path,
                               const std::string& into_dir, const CopyOptions& opts,
                               tunnel::SessionOpener* conn = nullptr, uint64_t size = 0);

// Copies the remote file to local_path; an existing local directory (or a path
// ending in "/") receives it under its remote name. An existing file keeps its
// permissions. Returns the local path written.
Result<std::string> DownloadFile(tunnel::SftpClient& client, const std::string& remote_path,
                                 const std::string& local_path, const CopyOptions& opts);

// What a failed read of remote_path says: that it is a directory, when it is
// one and the copy was not recursive; else err.
Error RemoteReadError(tunnel::SftpClient& client, const std::string& remote_path, bool recursive, Error err);

}  // namespace tarvale::transfer
