// An SFTP client on a channel of its own ("sftp" subsystem) of an SSH connection.
#pragma once

#include <memory>

#include "libs/base/error.h"
#include "libs/tunnel/sftp.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::transfer {

struct SftpChannel {
  std::unique_ptr<tunnel::Channel> channel;
  std::unique_ptr<tunnel::SftpClient> client;
};

// Fails with "sftp client: %w".
Result<SftpChannel> OpenSftp(tunnel::SessionOpener& conn);

}  // namespace tarvale::transfer
