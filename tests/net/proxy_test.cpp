#include "libs/net/proxy.h"

#include <gtest/gtest.h>

#include "tests/net/scoped_proxy_env.h"

namespace tarvale::net {
namespace {

using testing::ScopedProxyEnv;

TEST(NoProxyMatches, FollowsCurlRules) {
  struct Case {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool want;
  };
  const Case cases[] = {
      {"", "example.com", "443", false},
      {"*", "example.com", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "www.example.com", "443", true},
      {".example.com", "example.com", "443", true},
      {".example.com", "a.b.example.com", "443", true},
      {"example.com", "notexample.com", "443", false},
      {"www.example.com", "example.com", "443", false},
      {"Example.COM", "WWW.example.com", "443", true},
      {"example.com.", "example.com", "443", true},
      {"example.com", "example.com.", "443", true},
      {"example.com:8080", "example.com", "8080", true},
      {"example.com:8080", "example.com", "443", false},
      {"a.org, b.org", "b.org", "80", true},
      {"a.org b.org", "b.org", "80", true},
      {" a.org ,, b.org ", "a.org", "80", true},
      {"a.org,*.b.org", "c.b.org", "80", false},
      {"127.0.0.1", "127.0.0.1", "80", true},
      {"127.0.0.1", "127.0.0.10", "80", false},
      {"::1", "[::1]", "80", true},
      {"[::1]", "::1", "80", true},
      {"[::1]:80", "::1", "80", true},
      {"[::1]:80", "::1", "81", false},
      {"localhost,*", "example.com", "443", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, c.port), c.want)
        << "NO_PROXY=\"" << c.no_proxy << "\" host=" << c.host << " port=" << c.port;
  }
}

TEST(ProxyFor, PicksBySchemeAndHonoursNoProxy) {
  ProxyConfig config{"http://plain:3128", "http://secure:3128", "internal.example"};
  EXPECT_EQ(ProxyFor(config, false, "example.com", "80"), "http://plain:3128");
  EXPECT_EQ(ProxyFor(config, true, "example.com", "443"), "http://secure:3128");
  EXPECT_EQ(ProxyFor(config, true, "gw.internal.example", "443"), "");
  EXPECT_EQ(ProxyFor(ProxyConfig{"", "http://secure:3128", ""}, false, "example.com", "80"), "");
}

TEST(ProxyConfigFromEnvironment, ReadsBothCasesPreferringLowerCase) {
  struct Case {
    std::map<std::string, std::string> env;
    ProxyConfig want;
  };
  const Case cases[] = {
      {{}, {"", "", ""}},
      {{{"HTTP_PROXY", "h"}, {"HTTPS_PROXY", "s"}, {"NO_PROXY", "n"}}, {"h", "s", "n"}},
      {{{"http_proxy", "h"}, {"https_proxy", "s"}, {"no_proxy", "n"}}, {"h", "s", "n"}},
      {{{"https_proxy", "lower"}, {"HTTPS_PROXY", "upper"}}, {"", "lower", ""}},
      {{{"ALL_PROXY", "all"}}, {"all", "all", ""}},
      {{{"all_proxy", "all"}, {"https_proxy", "s"}}, {"all", "s", ""}},
  };
  for (const auto& c : cases) {
    ScopedProxyEnv env(c.env);
    ProxyConfig got = ProxyConfigFromEnvironment();
    EXPECT_EQ(got.http_proxy, c.want.http_proxy);
    EXPECT_EQ(got.https_proxy, c.want.https_proxy);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
  }
}

}  // namespace
}  // namespace tarvale::net
