// HS256 JSON Web Tokens for the development service's access and refresh tokens.
#pragma once

#include <cstdint>
#include <string>

#include "libs/base/error.h"

namespace tarvale::devserver {

struct Claims {
  std::string sub;   // user id
  std::string typ;   // "access" or "refresh"
  std::string org;   // active organisation id
  int64_t iat = 0;
  int64_t exp = 0;   // unix seconds
};

class TokenSigner {
 public:
  TokenSigner();  // random secret per process
  std::string Sign(const Claims& claims) const;
  // Checks signature and expiry (against now_unix) and the token type.
  Result<Claims> Verify(const std::string& token, const std::string& typ, int64_t now_unix) const;

 private:
  std::string secret_;
};

}  // namespace tarvale::devserver
