/*
 * Opens a session channel, starts the subsystem on it and then a client on its descriptor, giving
 * up at the first step that fails.
 */
#include "apps/cli/transfer/sftp_channel.h"

namespace tarvale::transfer {

Result<SftpChannel> OpenSftp(tunnel::SessionOpener& conn) {
  auto ch = conn.OpenSession({.stderr_mode = tunnel::SessionOptions::Stderr::kDiscard});
  if (!ch) return Fail(Errorf("sftp client: {}", ch.error()));
  if (auto r = (*ch)->Subsystem("sftp"); !r) return Fail(Errorf("sftp client: {}", r.error()));
  auto client = tunnel::SftpClient::Start((*ch)->fd());
  if (!client) return Fail(Errorf("sftp client: {}", client.error()));
  // The client works on the channel's descriptor, so both move out together.
  return SftpChannel{std::move(*ch), std::move(*client)};
}

}  // namespace tarvale::transfer
