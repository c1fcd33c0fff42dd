// The daemon's own small client of the service API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/sdk/space.h"

namespace tarvale::daemon::apiclient {

// A space the service does not know (404), reachable through the wrapping.
extern const Error ErrSpaceNotFound;  // "space not found"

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
  Result<std::vector<sdk::Space>> ListSpaces();
  Result<sdk::Space> GetSpace(const std::string& id);
  Result<std::vector<sdk::PortInfo>> GetSpacePorts(const std::string& id);
  // The gateway address and a short-lived token for the space.
  Result<sdk::ConnectResponse> ConnectSpace(const std::string& id);
  // A new access token for the refresh token (POST /api/auth/refresh).
  Result<RefreshedToken> Refresh(const std::string& refresh_token);
  void UpdateToken(std::string token);
  void SetInsecure(bool insecure);
  bool Insecure() const;

 private:
  Result<std::string> get(const std::string& path);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvale::daemon::apiclient
