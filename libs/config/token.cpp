/*
 * Obtains a new access token through the caller's refresh function, sets it in the caller's Config
 * and then merges it into the file through Update.
 */
#include "libs/config/token.h"

#include "libs/config/config.h"

namespace tarvale::config {

Result<Refreshed> RefreshToken(Config& cfg, const RefreshFunc& refresh) {
  auto auth = refresh(cfg.RefreshToken);
  if (!auth) return Fail(auth.error());
  // Must come before auth is moved into the result, since it reads the token from it.
  Result<void> saved = SaveRefreshedToken(cfg, auth->Token, auth->ExpiresAt);
  return Refreshed{std::move(*auth), std::move(saved)};
}

Result<void> SaveRefreshedToken(Config& cfg, const std::string& token, const std::string& expires_at) {
  cfg.Token = token;
  cfg.TokenExpiresAt = expires_at;
  auto saved = Update([&](Config& c) {
    c.Token = token;
    c.TokenExpiresAt = expires_at;
  });
  if (!saved) return Fail(saved.error());
  return {};
}

}  // namespace tarvale::config
