// A refreshed access token, kept: the client's pre-run and re-authentication
// and the daemon's start and refresh task all keep it this way. Reached
// through config.h.
#pragma once

#include <functional>
#include <string>

#include "libs/base/error.h"
#include "libs/sdk/account.h"

namespace tarvale::config {

struct Config;

// The service's refresh (POST /api/auth/refresh) with the given refresh token.
using RefreshFunc = std::function<Result<sdk::AuthResponse>(const std::string& refresh_token)>;

struct Refreshed {
  sdk::AuthResponse auth;  // the service's reply
  Result<void> saved;      // whether config.json took the token; cfg holds it either way
};

// Asks for a new access token with cfg's refresh token and keeps it
// (SaveRefreshedToken). Fails, leaving cfg as it was, when the refresh does.
Result<Refreshed> RefreshToken(Config& cfg, const RefreshFunc& refresh);

// Sets cfg's token and its expiry and writes only those two fields to
// config.json, re-read under its lock: the other writer (client or daemon)
// may have changed the rest meanwhile.
Result<void> SaveRefreshedToken(Config& cfg, const std::string& token, const std::string& expires_at);

}  // namespace tarvale::config
