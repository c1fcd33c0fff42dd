// What a connection to a space costs is shared with the daemon when it runs:
// a ready key from its pool (no wait for a prime search), or a channel of the
// connection it keeps to the space (no dial, no handshake). Without a daemon,
// or told not to, a command makes its own.
#pragma once

#include <memory>
#include <string>

#include "apps/cli/commands/context.h"
#include "libs/share/client.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::commands {

// TARVALE_NO_SHARING (any value but empty) keeps the daemon out of it.
bool SharingOff();
std::shared_ptr<tunnel::PendingKey> ConnectionKey(const Context& ctx);

// Where exec, push and pull open their channels.
class SpaceLink {
 public:
  tunnel::SessionOpener& opener() { return shared_ ? static_cast<tunnel::SessionOpener&>(*shared_) : *own_; }
  bool Shared() const { return shared_ != nullptr; }
  void Close() {
    shared_.reset();
    if (own_) own_->Close();
  }

 private:
  friend class SpaceLinker;
  std::unique_ptr<share::SharedSessions> shared_;
  std::unique_ptr<tunnel::SshConnection> own_;
};

// Makes a SpaceLink in two steps, so that a key of its own (when it may need
// one) is on its way while the space is looked up.
class SpaceLinker {
 public:
  // direct: the command's own connection, as with TARVALE_NO_SHARING.
  SpaceLinker(const Context& ctx, bool direct);
  // The daemon's shared connection when it lends a channel; else a dial,
  // with the errors of a dial.
  Result<SpaceLink> Link(api::Client& client, const std::string& space_id);

 private:
  const Context& ctx_;
  bool share_ = false;
  std::string share_socket_;
  std::shared_ptr<tunnel::PendingKey> key_;
};

}  // namespace tarvale::commands
