// The way into a space for a program: its gateway address, asked of the
// service, and an SSH connection through it.
#pragma once

#include <memory>
#include <string>

#include "libs/api/client.h"
#include "libs/config/config.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::spacedial {

// The ws_url of the reply, or the configured gateway + "/connect/" + id.
std::string GatewayURL(const config::Config& cfg, const sdk::ConnectResponse& reply,
                       const std::string& space_id);

// Asks the service for the space's gateway and token, then dials it. key: one
// started earlier, else one starts now, alongside the service call.
Result<std::unique_ptr<tunnel::SshConnection>> dialSpace(const config::Config& cfg, api::Client& client,
                                                         const std::string& space_id,
                                                         std::shared_ptr<tunnel::PendingKey> key = nullptr);

}  // namespace tarvale::spacedial
