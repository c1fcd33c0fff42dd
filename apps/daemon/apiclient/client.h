// The daemon's own small client of the service API.
#pragma once

#include <memory>
#include <string>

#include "libs/base/error.h"

namespace tarvale::daemon::apiclient {

struct RefreshedToken {
  std::string token;
  std::string expires_at;
};

class Client {
 public:
  Client(std::string api_url, std::string token, bool insecure);
  ~Client();

  // The token's subject, once the service accepted the token (GET /api/spaces).
  Result<std::string> ValidateToken(const std::string& token);
  // A new access token for the refresh token (POST /api/auth/refresh).
  Result<RefreshedToken> Refresh(const std::string& refresh_token);
  void UpdateToken(std::string token);
  void SetInsecure(bool insecure);
  bool Insecure() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvale::daemon::apiclient
