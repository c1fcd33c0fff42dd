// Origin checks of the web port and the token subject it compares.
#include <gmock/gmock.h>

#include "apps/daemon/apiclient/jwt.h"
#include "apps/daemon/webauth/origin.h"

namespace tarvale::daemon {
namespace {

TEST(WebAuthTest, AllowedOrigins) {
  const std::vector<std::string> extra = {"https://tools.example.org"};
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:5173", true},
      {"http://localhost", true},
      {"http://127.0.0.1:3000", true},
      {"http://[::1]:8080", true},
      {"https://localhost:5173", false},       // only plain http counts for loopback
      {"http://localhost.evil.com", false},
      {"http://localhostx:1", false},
      {"https://app.tarvale.test", true},      // the service's web application
      {"https://tarvale.test", true},
      {"http://app.tarvale.test", false},
      {"https://eviltarvale.test", false},
      {"https://tarvale.test.evil.com", false},
      {"https://tools.example.org", true},     // allowed_origins, byte for byte
      {"https://tools.example.org/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webauth::isOriginAllowed(c.origin, extra, "tarvale.test"), c.allowed) << c.origin;
  }
}

TEST(WebAuthTest, JwtSubject) {
  // {"sub":"user-1"} and {"iat":1} as unpadded base64url.
  EXPECT_EQ(apiclient::jwtSubject("e30.eyJzdWIiOiJ1c2VyLTEifQ.sig").value_or("?"), "user-1");
  struct Case {
    const char* token;
    const char* error;
  } cases[] = {
      {"a.b", "not a JWT"},
      {"a.b.c.d", "not a JWT"},
      {"e30.eyJpYXQiOjF9.sig", "missing sub claim"},
      {"e30.!!!.sig", "decode payload: illegal base64 data"},
      {"e30.bm90IGpzb24.sig", "parse claims: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = apiclient::jwtSubject(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().Message(), c.error) << c.token;
  }
}

}  // namespace
}  // namespace tarvale::daemon
