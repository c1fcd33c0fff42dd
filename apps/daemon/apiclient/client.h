// The daemon's own small client of the service API.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "libs/base/error.h"

namespace tarvale::daemon::apiclient {

class Client {
 public:
  Client(std::string api_url, std::string token, bool insecure);
  ~Client();

  // The token's subject, once the service accepted the token (GET /api/spaces).
  Result<std::string> ValidateToken(const std::string& token);
  void UpdateToken(std::string token);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvale::daemon::apiclient
