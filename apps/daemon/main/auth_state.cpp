#include "apps/daemon/main/auth_state.h"

#include <mutex>

namespace tarvale::daemon {

AuthState::AuthState(config::Config cfg, apiclient::Client& api) : cfg_(std::move(cfg)), api_(api) {
  std::unique_lock lock(mu_);
  setFromConfig();
}

void AuthState::setFromConfig() {
  id_ = cfg_.file.User ? cfg_.file.User->ID : "";
  origins_ = cfg_.file.AllowedOrigins;
}

std::string AuthState::userID() const {
  std::shared_lock lock(mu_);
  return id_;
}

std::vector<std::string> AuthState::allowedOrigins() const {
  std::shared_lock lock(mu_);
  return origins_;
}

bool AuthState::sshConfigEnabled() const {
  std::shared_lock lock(mu_);
  return cfg_.SSHConfigEnabled();
}

std::string AuthState::tokenExpiresAt() const {
  std::shared_lock lock(mu_);
  return cfg_.file.TokenExpiresAt;
}

std::string AuthState::refreshToken() const {
  std::shared_lock lock(mu_);
  return cfg_.file.RefreshToken;
}

Result<void> AuthState::reload() {
  auto fresh = config::Load();
  if (!fresh) return Fail(Errorf("load config: {}", fresh.error()));
  // Checked before anything is changed, so a failed load or a logged-out file leaves the current
  // login in force.
  if (!fresh->file.IsLoggedIn()) return Fail(Error("not logged in"));
  std::string token;
  bool insecure = false;
  {
    std::unique_lock lock(mu_);
    const std::string api_url = cfg_.file.APIURL;
    cfg_.file = fresh->file;
    cfg_.file.APIURL = api_url;
    setFromConfig();
    // Copied out so that the client is updated after the lock is released.
    token = cfg_.file.Token;
    insecure = cfg_.file.Insecure;
  }
  api_.UpdateToken(std::move(token));
  api_.SetInsecure(insecure);
  return {};
}

Result<void> AuthState::saveRefreshedToken(const std::string& token, const std::string& expires_at) {
  std::unique_lock lock(mu_);
  return tarvale::config::SaveRefreshedToken(cfg_.file, token, expires_at);
}

}  // namespace tarvale::daemon
