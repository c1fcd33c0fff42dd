// What the daemon knows of the login: the configuration it loaded, the user
// ID browser tokens must match and the allowed origins. Shared by the web
// checks, the token refresh and reload.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "apps/daemon/apiclient/client.h"
#include "apps/daemon/config/config.h"

namespace tarvale::daemon {

class AuthState {
 public:
  AuthState(config::Config cfg, apiclient::Client& api);

  std::string userID() const;
  std::vector<std::string> allowedOrigins() const;
  bool sshConfigEnabled() const;
  std::string tokenExpiresAt() const;
  std::string refreshToken() const;

  // Loads the configuration again and takes its login; the API URL, socket
  // path and web port stay as they were.
  Result<void> reload();
  // Keeps the refreshed token and writes it to config.json. Only the token
  // fields of the file change: the client may have written others meanwhile.
  Result<void> saveRefreshedToken(const std::string& token, const std::string& expires_at);

 private:
  void setFromConfig();  // with mu_ held for writing

  mutable std::shared_mutex mu_;  // guards cfg_, id_, origins_
  config::Config cfg_;
  std::string id_;
  std::vector<std::string> origins_;
  apiclient::Client& api_;
};

}  // namespace tarvale::daemon
