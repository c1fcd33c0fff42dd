// Tokens, sign-in and who may do what in an organisation.
#include "tests/devserver/test_server.h"

namespace tarvale::devserver::testing {
namespace {

using nlohmann::json;

class AuthTest : public DevServerTest {};

TEST_F(AuthTest, OnlyAValidAccessTokenOpensTheAPI) {
  EXPECT_EQ(Do("GET", "/api/version").status, 200);  // open without a token

  std::string refresh_token;
  {
    // The negative lifetime must reach only the access token: the refresh token from this same
    // login is used below and has to be accepted.
    Scenario({{"token_ttl_seconds", -1}});  // tokens issued now are already expired
    auto r =
        Do("POST", "/api/auth/login", R"({"email":"ada@example.com","password":"correct-horse"})");
    ASSERT_EQ(r.status, 200);
    refresh_token = r.Json()["refresh_token"];
    std::string expired = r.Json()["token"];
    // Put back before the refresh further down, whose new access token has to open /api/spaces.
    Scenario({{"token_ttl_seconds", 3600}});

    // Each row gets one check further than the row before: no token, no token structure, three
    // parts with a bad signature, a good signature on the wrong kind of token, and the right kind
    // past its time. Only the first element spells out std::pair, because the list's type is
    // deduced from it and the braced rows are then converted.
    for (auto [token, want] : {std::pair{std::string(), "missing bearer token"},
                               {std::string("garbage"), "malformed token"},
                               {std::string("a.b.c"), "invalid token signature"},
                               {refresh_token, "wrong token type"},
                               {expired, "token expired"}}) {
      auto denied = Do("GET", "/api/spaces", "", token);
      EXPECT_EQ(denied.status, 401) << token;
      EXPECT_EQ(denied.Json()["error"], want) << token;
    }
  }

  // The refresh token yields a working access token for the same organisation.
  Response refreshed = client_->Do("POST", "/api/auth/refresh", "", refresh_token);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  auto auth = refreshed.Json();
  EXPECT_EQ(auth["user"]["org_id"], kAcme);
  EXPECT_EQ(auth["user"]["role"], "owner");
  EXPECT_EQ(Do("GET", "/api/spaces", "", auth["token"]).status, 200);
}

TEST_F(AuthTest, LoginRegisterAndSwitchOrg) {
  auto wrong = Do("POST", "/api/auth/login", R"({"email":"ada@example.com","password":"nope"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Json()["error"], "invalid email or password");

  // The address differs from Ada's only in case, so the 409 shows that addresses are matched
  // without regard to case.
  auto dup =
      Do("POST", "/api/auth/register", R"({"email":"ADA@example.com","password":"long-enough"})");
  EXPECT_EQ(dup.status, 409);

  auto fresh = Do("POST", "/api/auth/register",
                  R"({"email":"cy@example.com","password":"long-enough","name":"Cy"})");
  ASSERT_EQ(fresh.status, 201) << fresh.body;
  EXPECT_EQ(fresh.Json()["user"]["role"], "owner");  // of a personal organisation
  EXPECT_FALSE(fresh.Json()["refresh_token"].get<std::string>().empty());
  // Exactly one entry: registering without an invitation creates the personal organisation and
  // joins no other.
  auto orgs = Do("GET", "/api/users/me/orgs", "", fresh.Json()["token"]).Json();
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0]["role"], "owner");

  std::string ben = Ben();  // starts in his own lab
  // Switching returns a new token for the target organisation, with the role the caller holds
  // there, here member and not the role from his lab.
  auto switched = Do("POST", "/api/auth/switch-org", json{{"org_id", kAcme}}.dump(), ben);
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(switched.Json()["user"]["org_id"], kAcme);
  EXPECT_EQ(switched.Json()["user"]["role"], "member");
  // The same call in the other direction: Ada does not belong to Ben's lab, so a valid token alone
  // does not let her in.
  auto outsider = Do("POST", "/api/auth/switch-org", json{{"org_id", kBensLab}}.dump(), Ada());
  EXPECT_EQ(outsider.status, 403);
}

TEST_F(AuthTest, RolesDecideWhatACallerMayDo) {
  std::string ada = Ada();
  // Ben's first token is for his own lab. He switches to kAcme first, so that the 403 rows below
  // test his member role there and not a token for another organisation.
  std::string ben =
      Do("POST", "/api/auth/switch-org", json{{"org_id", kAcme}}.dump(), Ben()).Json()["token"];
  const std::string org = "/api/orgs/" + kAcme;
  // The rows run in order against one server and share its state. Refused rows must leave no
  // trace, and Ben's promotion to admin stands after every row that needs him as a plain member.
  struct Case {
    std::string who, method, path, body;
    int want;
  } cases[] = {
      {"ben", "DELETE", org, "", 403},
      {"ben", "PATCH", org, R"({"name":"Ben Corp"})", 403},
      {"ben", "POST", org + "/invitations", R"({"role":"member"})", 403},
      {"ben", "POST", org + "/api-keys", R"({"name":"ci","role":"member"})", 403},
      {"ben", "PATCH", org + "/members/" + kAda, R"({"role":"member"})", 403},
      {"ben", "DELETE", org + "/members/" + kAda, "", 403},
      {"ada", "POST", org + "/invitations", R"({"role":"owner"})", 400},
      {"ada", "POST", org + "/api-keys", R"({"name":"ci","role":"owner"})", 400},
      {"ada", "PATCH", org + "/members/" + kBen, R"({"role":"superuser"})", 400},
      {"ada", "PATCH", org + "/members/" + kAda, R"({"role":"member"})", 409},  // the last owner
      {"ada", "DELETE", org + "/members/" + kAda, "", 409},
      {"ada", "GET", "/api/orgs/" + kBensLab, "", 403},
      {"ada", "GET", "/api/orgs/00000000-0000-4000-8000-000000000000", "", 404},
      {"ada", "PATCH", org + "/members/" + kBen, R"({"role":"admin"})", 204},
      {"ben", "GET", org + "/members", "", 200},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.path, c.body, c.who == "ada" ? ada : ben);
    EXPECT_EQ(r.status, c.want) << c.who << " " << c.method << " " << c.path << " " << c.body
                                << ": " << r.body;
    // The 204 row is left out because it has no JSON body to look into.
    if (r.status >= 400) {
      EXPECT_TRUE(r.Json()["error"].is_string()) << r.body;
    }
  }

  // Invitations and keys: the secrets are shown once.
  auto inv = Do("POST", org + "/invitations",
                R"({"role":"admin","target_email_hint":"dee@example.com"})", ada);
  ASSERT_EQ(inv.status, 201);
  std::string url = inv.Json()["accept_url"];
  ASSERT_NE(url.find("/invite/"), std::string::npos);
  EXPECT_FALSE(Do("GET", org + "/invitations", "", ben).Json()[0].contains("accept_url"));
  // Registers with the token taken from the link, which is whatever follows the last slash:
  // "/invite/abc" gives "abc".
  auto join = [&](const std::string& email) {
    return Do("POST", "/api/auth/register",
              json{{"email", email},
                   {"password", "long-enough"},
                   {"invitation_token", url.substr(url.rfind('/') + 1)}}
                  .dump());
  };
  auto joined = join("dee@example.com");
  ASSERT_EQ(joined.status, 201) << joined.body;
  // With an invitation the new user lands in the inviting organisation with the invited role, not
  // as owner of a personal one as in LoginRegisterAndSwitchOrg.
  EXPECT_EQ(joined.Json()["user"]["org_id"], kAcme);
  EXPECT_EQ(joined.Json()["user"]["role"], "admin");
  EXPECT_EQ(join("eve@example.com").status, 400);  // single use
  auto key = Do("POST", org + "/api-keys", R"({"name":"ci-deploy","role":"member"})", ada);
  ASSERT_EQ(key.status, 201);
  // rfind with position 0 can match only at the very start, so 0 means the key begins with the
  // prefix; "xtvk_" would give npos.
  EXPECT_EQ(key.Json()["key"].get<std::string>().rfind("tvk_", 0), 0u);
  auto keys = Do("GET", org + "/api-keys", "", ada).Json();
  // One key, although two more were asked for in the table: the 403 and 400 requests must not have
  // stored anything.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_FALSE(keys[0].contains("key"));
  EXPECT_EQ(Do("DELETE", org + "/api-keys/" + keys[0]["id"].get<std::string>(), "", ada).status,
            204);
  EXPECT_TRUE(Do("GET", org + "/api-keys", "", ada).Json().empty());

  // Leaving ends access with the old token; deleting the organisation ends it for everyone.
  EXPECT_EQ(Do("DELETE", org + "/members/" + kBen, "", ben).status, 204);
  // Ben removed himself, and his token was not replaced or expired, so the 401 shows that
  // membership is checked on each request and not just read from the token.
  EXPECT_EQ(Do("GET", "/api/spaces", "", ben).status, 401);
  // Comes last because all the steps above need kAcme. The next request follows at once, so access
  // must be gone by the time the 202 is returned.
  EXPECT_EQ(Do("DELETE", org, "", ada).status, 202);
  EXPECT_EQ(Do("GET", "/api/spaces", "", ada).status, 401);
}

}  // namespace
}  // namespace tarvale::devserver::testing
