// URL parts as the WebSocket dial, its proxy and the API client's error texts use them.
#include <gtest/gtest.h>

#include "libs/net/url.h"

namespace tarvale::net {
namespace {

TEST(URLTest, Parts) {
  struct Case {
    std::string text, target, path, user, password;
    bool userinfo;
  } cases[] = {
      {"wss://gw.example/connect/s1?token=a%2Fb#frag", "/connect/s1?token=a%2Fb", "/connect/s1", "", "", false},
      {"ws://gw.example", "/", "", "", "", false},
      {"ws://gw.example?x", "/?x", "", "", "", false},
      {"ws://gw.example/p?", "/p?", "/p", "", "", false},  // an empty query is still a query
      {"https://api.example/api/a%20b", "/api/a%20b", "/api/a b", "", "", false},
      {"http://us%40er:p%3Ass@proxy:3128", "/", "", "us@er", "p:ss", true},
      {"http://@proxy:3128", "/", "", "", "", true},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->RequestTarget(), c.target) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->has_userinfo, c.userinfo) << c.text;
    EXPECT_EQ(u->user, c.user) << c.text;
    EXPECT_EQ(u->password, c.password) << c.text;
  }
  EXPECT_FALSE(ParseURL("not a url"));
}

TEST(URLTest, RedactedHidesOnlyThePassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://user:s3cret@api.example:8080/x?y", "http://user:xxxxx@api.example:8080/x?y"},
      {"https://a%40b:p%3Aw@h/", "https://a%40b:xxxxx@h/"},
      {"https://user@h/", "https://user@h/"},  // no password: nothing to hide
      {"https://api.example", "https://api.example"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redacted(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarvale::net
