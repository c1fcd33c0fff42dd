// The client's side of the daemon's shared connections: session channels of
// the connection the daemon keeps to a space, lent over its sharing socket.
#pragma once

#include <memory>
#include <string>

#include "libs/base/error.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::share {

struct Target {
  std::string socket;   // the sharing socket (SocketFor)
  std::string api_url;  // the service this client uses: the daemon must use the same
  std::string space_id;
  // The account this client is signed in as: the daemon must be signed in as the same.
  std::string user_id;
  bool insecure = false;  // this client skips TLS verification
};

class SharedSessions : public tunnel::SessionOpener {
 public:
  // Asks the daemon for a first channel, so that a daemon that is not there,
  // serves another service or cannot reach the space is known before any
  // work starts: the caller then connects by itself. The first OpenSession
  // gets this channel.
  static Result<std::unique_ptr<SharedSessions>> Connect(const Target& target);

  using tunnel::SessionOpener::OpenSession;
  Result<std::unique_ptr<tunnel::Channel>> OpenSession(const tunnel::SessionOptions& opts) override;

 private:
  explicit SharedSessions(Target target) : target_(std::move(target)) {}
  Target target_;
  std::unique_ptr<tunnel::Channel> first_;
};

}  // namespace tarvale::share
