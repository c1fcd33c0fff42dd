// The daemon's hold on the service API client of libs/api: its own time-out
// and error texts, the check of a browser's token, and a client made anew
// when the insecure switch changes.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "libs/api/client.h"
#include "libs/base/error.h"

namespace tarvale::daemon::apiclient {

// A space the service does not know (404), reachable through the wrapping.
extern const Error ErrSpaceNotFound;  // "space not found"

class Client {
 public:
  Client(std::string api_url, std::string token, bool insecure);

  // The service client for one call or a few: a switch of the insecure flag
  // never pulls it from under a request in flight. Its failures read
  // "GET <path>: …" ("refresh token: …" for Refresh).
  std::shared_ptr<api::Client> API() const;
  // The token's subject, once the service accepted the token (GET /api/spaces).
  Result<std::string> ValidateToken(const std::string& token);
  void UpdateToken(const std::string& token);
  void SetInsecure(bool insecure);
  bool Insecure() const;

 private:
  const std::string base_;
  mutable std::shared_mutex mu_;  // guards insecure_, api_
  bool insecure_;
  std::shared_ptr<api::Client> api_;
};

}  // namespace tarvale::daemon::apiclient
