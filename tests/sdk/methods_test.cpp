// The small behaviours that records carry.
#include <gtest/gtest.h>

#include "libs/sdk/account.h"
#include "libs/sdk/manifest.h"
#include "libs/sdk/raw.h"

namespace tarvale::sdk {
namespace {

// The match is exact: case counts, so "Owner" and "ADMIN" fail, and "members" fails although it
// starts with a valid role. The empty string is refused too, so an unset role does not pass as a
// valid one.
TEST(RoleTest, OnlyTheThreeLowerCaseRoles) {
  for (const char* ok : {"owner", "admin", "member"}) EXPECT_TRUE(IsValidRole(ok));
  for (const char* bad : {"", "Owner", "ADMIN", "members", "guest"}) EXPECT_FALSE(IsValidRole(bad));
}

// An empty default action counts as open, just like "allow". A "deny" default restricts, and so
// does one rule on its own, even a default-constructed one beside "allow". The MCP policy follows
// the same pattern with its deny list.
TEST(RestrictedTest, NetworkAndMCPPolicies) {
  EXPECT_FALSE((NetworkProfile{.DefaultAction = ""}).Restricted());
  EXPECT_FALSE((NetworkProfile{.DefaultAction = "allow"}).Restricted());
  EXPECT_TRUE((NetworkProfile{.DefaultAction = "deny"}).Restricted());
  EXPECT_TRUE((NetworkProfile{.DefaultAction = "allow", .Rules = {NetworkRule{}}}).Restricted());
  EXPECT_FALSE(MCPPolicy{}.Restricted());
  EXPECT_TRUE((MCPPolicy{.Default = "deny"}).Restricted());
  EXPECT_TRUE((MCPPolicy{.Deny = {"x"}}).Restricted());
}

// The directory name comes from the last part of the URL: "tool.git/" loses its trailing slash,
// then ".git", leaving "tool". Only that suffix goes, so "a.b.git" keeps its inner dot. When
// nothing is left, as with "///" or ".git", the result is the workspace itself. A directory set in
// the record is returned unchanged and is not placed under the workspace.
TEST(GitRepoTest, CloneDir) {
  struct Case {
    GitRepo repo;
    std::string want;
  } cases[] = {
      {{"https://example.com/org/tool.git/", "", ""}, "/home/agent/workspace/tool"},
      {{"https://example.com/org/tool", "", ""}, "/home/agent/workspace/tool"},
      {{"", "", ""}, "/home/agent/workspace"},
      {{"///", "", ""}, "/home/agent/workspace"},
      {{".git", "", ""}, "/home/agent/workspace"},
      {{"git@example.com:org/a.b.git", "", ""}, "/home/agent/workspace/a.b"},
      {{"https://example.com/x/..", "", ""}, "/home/agent"},
      {{"https://example.com/x", "custom/dir", ""}, "custom/dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.repo.CloneDir(), c.want) << c.repo.URL;
}

TEST(ImageRefTest, Resolve) {
  ImageRef tools{"", "ghcr.example/acme/tarvale-tools/node:20", "sha256:abc"};
  // The given registry replaces everything before "node:20", and the digest is joined on with "@".
  EXPECT_EQ(tools.Resolve("registry.local", ""), "registry.local/node:20@sha256:abc");
  EXPECT_EQ(tools.Resolve("", ""), "ghcr.example/acme/tarvale-tools/node:20@sha256:abc");
  // A reference that already carries a digest comes back untouched: neither the registry "r" nor
  // the record's own digest is applied.
  ImageRef pinned{"", "img@sha256:def", "@sha256:abc"};
  EXPECT_EQ(pinned.Resolve("r", ""), "img@sha256:def");
  // A digest may be stored with its leading "@"; the result must not contain a second one.
  ImageRef at_digest{"", "img:1", "@sha256:abc"};
  EXPECT_EQ(at_digest.Resolve("", ""), "img:1@sha256:abc");
  EXPECT_EQ((ImageRef{"py", "", ""}).Resolve("r.local", ""), "r.local/py:latest");
  EXPECT_EQ((ImageRef{"py", "", ""}).Resolve("r.local", "3.12"), "r.local/py:3.12");
  // The tag matters only together with a registry here: without one, the bare name is returned and
  // "3.12" is dropped.
  EXPECT_EQ((ImageRef{"py", "", ""}).Resolve("", "3.12"), "py");
  EXPECT_EQ(ImageRef{}.Resolve("r", "t"), "");
}

TEST(ContentOriginTest, AuthorityLine) {
  struct Case {
    ContentOrigin origin;
    std::string want;
  } cases[] = {
      {{"user"}, "_Source: the user's own instructions. These outrank package guidance._"},
      {{"memory"}, "_Source: memory — learned in an earlier session. Ranks below the user's own context._"},
      {{"platform"}, "_Source: Tarvale — facts about this environment._"},
      {{"system_package"}, "_Source: Tarvale — always on in every session._"},
      {{"package", "lint-rules", "", "", "org"}, "_Source: `lint-rules`, required by your organisation._"},
      {{"context_source", "", "", "", ""}, "_Source: the `a package` package._"},
      {{"somewhere"}, ""},
  };
  // An unrecognised source gives an empty line, not an error, and a null origin gives the same.
  for (const auto& c : cases) EXPECT_EQ(AuthorityLine(&c.origin), c.want) << c.origin.Source;
  EXPECT_EQ(AuthorityLine(nullptr), "");
}

TEST(OAuthTest, MissingRecordsHaveDefaults) {
  EXPECT_EQ(RegistryKey(nullptr, "fb"), "fb");
  AuthMethodOAuth keyed{"github", std::nullopt};
  EXPECT_EQ(RegistryKey(&keyed, "fb"), "github");
  EXPECT_TRUE(MayDynamicallyRegister(nullptr));
  EXPECT_TRUE(ConsultsRegistry(&keyed));
  EXPECT_FALSE(IsBrokered(&keyed));
  // This pair differs from the dynamic one below in both registration and registry use:
  // "registered" rules out dynamic registration and consults the registry, while "dynamic" does
  // the reverse. A record with no client at all, like the keyed one above, still consults the
  // registry.
  AuthMethodOAuth registered{"", OAuthClient{"registered", true}};
  EXPECT_FALSE(MayDynamicallyRegister(&registered));
  EXPECT_TRUE(ConsultsRegistry(&registered));
  EXPECT_TRUE(IsBrokered(&registered));
  AuthMethodOAuth dynamic{"", OAuthClient{"dynamic", false}};
  EXPECT_TRUE(MayDynamicallyRegister(&dynamic));
  EXPECT_FALSE(ConsultsRegistry(&dynamic));
}

TEST(ResolvedManifestTest, AgentNamesFromTheRawManifest) {
  auto m = ParseResolvedManifest(RawJSON{R"({"agents":[{"name":"coder","x":1},{"name":"reviewer"}],
                                             "network":{"default_action":"deny"},"other":[]})"});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->AgentNames(), (std::vector<std::string>{"coder", "reviewer"}));
  EXPECT_EQ(m->PrimaryAgentName(), "coder");
  EXPECT_TRUE(m->Network.Restricted());
  // Empty raw JSON still parses, giving a manifest without agents, and the primary name is then ""
  // instead of a failure.
  EXPECT_EQ(ParseResolvedManifest(RawJSON{})->PrimaryAgentName(), "");
}

TEST(RawScannerTest, FindsExactMemberBytes) {
  auto members = raw::ObjectMembers(R"( { "a" : "}{\"" , "b\u0063":[ {"x":"]"} ] ,"n":-1.5e3 } )");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[0].second, R"("}{\"")");
  EXPECT_EQ(members[1].first, "bc");
  EXPECT_EQ(members[1].second, R"([ {"x":"]"} ])");
  EXPECT_EQ(members[2].second, "-1.5e3");
  auto elems = raw::ArrayElements(R"([ 1, "two" ,{"three":[3]} ])");
  EXPECT_EQ(elems, (std::vector<std::string_view>{"1", R"("two")", R"({"three":[3]})"}));
  EXPECT_TRUE(raw::ArrayElements("[]").empty());
}

}  // namespace
}  // namespace tarvale::sdk
