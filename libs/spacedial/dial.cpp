#include "libs/spacedial/dial.h"

namespace tarvale::spacedial {

std::string GatewayURL(const config::Config& cfg, const sdk::ConnectResponse& reply,
                       const std::string& space_id) {
  if (!reply.WSUrl.empty()) return reply.WSUrl;
  return cfg.GatewayURL + "/connect/" + space_id;
}

Result<std::unique_ptr<tunnel::SshConnection>> dialSpace(const config::Config& cfg, api::Client& client,
                                                         const std::string& space_id,
                                                         std::shared_ptr<tunnel::PendingKey> key) {
  // The key is generated while the service answers.
  tunnel::DialOptions opts;
  opts.key = key ? std::move(key) : std::make_shared<tunnel::PendingKey>();
  auto info = client.ConnectSpace(space_id);
  if (!info) return Fail(Errorf("get connect info: {}", info.error()));
  auto conn = tunnel::DialSSH(GatewayURL(cfg, *info, space_id), info->Token, cfg.Insecure, opts);
  if (!conn) return Fail(Errorf("connect: {}", conn.error()));
  return conn;
}

}  // namespace tarvale::spacedial
