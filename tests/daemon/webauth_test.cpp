// Origin checks of the web port and the token subject it compares.
#include <chrono>
#include <map>
#include <string>

#include <gmock/gmock.h>

#include "apps/daemon/apiclient/jwt.h"
#include "apps/daemon/webauth/origin.h"
#include "apps/daemon/webauth/web.h"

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

// Each token is asked about once while its verdict is fresh, the good and
// the junk alike; a flood of distinct tokens does not grow the memory.
TEST(WebAuthTest, TokenVerdictsAreKeptForAWhile) {
  std::map<std::string, int> asked;
  auto now = std::chrono::steady_clock::time_point{};
  webauth::TokenVerdicts verdicts(
      [&](const std::string& token) -> Result<std::string> {
        ++asked[token];
        if (token == "good") return std::string("user-1");
        return Fail(Error("validate token: status 401"));
      },
      [&] { return now; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(verdicts("good").value_or(""), "user-1");
    EXPECT_FALSE(verdicts("junk"));
  }
  EXPECT_EQ(asked["good"], 1);
  EXPECT_EQ(asked["junk"], 1);
  now += webauth::TokenVerdicts::kKeep;
  EXPECT_FALSE(verdicts("junk"));
  EXPECT_EQ(asked["junk"], 2);
  for (size_t i = 0; i < 3 * webauth::TokenVerdicts::kMaxTokens; ++i) (void)verdicts("junk-" + std::to_string(i));
  EXPECT_EQ(verdicts("good").value_or(""), "user-1");  // pushed out by the flood, asked again
  EXPECT_EQ(asked["good"], 2);
}

}  // namespace
}  // namespace tarvale::daemon
