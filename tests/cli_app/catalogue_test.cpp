// Catalogue references, renderers, and what the credentials commands send.
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/cli/commands/catalogue.h"
#include "apps/cli/commands/credentials.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/atomic_file.h"
#include "tests/cli_app/scripted_server.h"
#include "tests/cli_app/test_context.h"
#include "tests/support/temp_dir.h"

namespace tarvale::commands {
namespace {

using testing::ScriptedServer;
using testing::TestContext;

// Has the full id form but appears in no list the fixture serves, so a resolver that returns it
// can't have found it by matching.
constexpr const char* kFullID = "ffffffff-0000-4000-8000-00000000000f";

// Only an object with at least one key gets a count. Empty text, null, an empty object and an
// array all give the dash, and a count of one uses the singular.
TEST(CatalogueRenderTest, PatchSummary) {
  TestContext plain, colour(ui::ColorProfile::kTrueColor);
  struct Case {
    std::string patch, want;
  } cases[] = {
      {"", "—"},
      {"null", "—"},
      {"{}", "—"},
      {"[1,2]", "—"},
      {R"({"agents":[]})", "1 field"},
      {R"({"a":1,"b":{"c":2,"d":3}})", "2 fields"},  // top-level keys only
  };
  for (const auto& c : cases) EXPECT_EQ(patchSummary(plain.ctx, {c.patch}), c.want) << c.patch;
  // With colour on, even the placeholder dash is wrapped in a colour sequence and a reset.
  EXPECT_EQ(patchSummary(colour.ctx, {}), "\x1b[38;2;107;119;149m—\x1b[0m");
}

TEST(CatalogueRenderTest, PatchTextSortsIndentsAndEscapes) {
  EXPECT_EQ(patchText({R"({"z":1.0,"m":"<b>&","a":{"y":[1,2.5],"x":{}}})"}),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": {},\n"
            "    \"y\": [\n"
            "      1,\n"
            "      2.5\n"
            "    ]\n"
            "  },\n"
            "  \"m\": \"\\u003cb\\u003e\\u0026\",\n"
            "  \"z\": 1\n"
            "}");
  // An empty object and an absent patch both give no text at all, not a pair of braces.
  EXPECT_EQ(patchText({"{}"}), "");
  EXPECT_EQ(patchText({}), "");
}

// The same word can mean opposite things to the two renderers: "allow" is green as an action but
// amber as a tool mode, and "allow_only" is the reverse. Matching is case-sensitive, so "Allow"
// falls through to amber like any unlisted word.
TEST(CatalogueRenderTest, TagsColourByExactValue) {
  const std::string bold_red = "\x1b[1;38;2;242;109;109m", bold_green = "\x1b[1;38;2;52;211;153m",
                    amber = "\x1b[38;2;245;181;68m", reset = "\x1b[0m";
  TestContext plain, colour(ui::ColorProfile::kTrueColor);
  struct Case {
    // A function pointer lets one table drive both renderers, which therefore must keep the same
    // signature.
    std::string (*render)(const Context&, std::string_view);
    std::string word, prefix;
  } cases[] = {
      {actionTag, "deny", bold_red},           {actionTag, "allow", bold_green},
      {actionTag, "Allow", amber},             {actionTag, "allow_only", amber},
      {toolModeTag, "deny", bold_red},         {toolModeTag, "allow_only", bold_green},
      {toolModeTag, "allow", amber},           {toolModeTag, "", ""},
  };
  for (const auto& c : cases) {
    // An empty word must give an empty string, without a stray colour prefix or reset.
    std::string want = c.word.empty() ? "" : c.prefix + c.word + reset;
    EXPECT_EQ(c.render(colour.ctx, c.word), want) << c.word;
  }
  EXPECT_EQ(actionTag(plain.ctx, "deny"), "deny");
}

// Serves small catalogues whose entries overlap on purpose, so that exact matches, prefix matches
// and ties can be told apart. GoogleTest builds a new fixture for each test, so the request count
// starts at zero each time.
class CatalogueResolveTest : public ::testing::Test {
 protected:
  size_t Requests() { return srv_.Seen().size(); }

  ScriptedServer srv_{[](net::HttpRequest& req, net::ResponseWriter& w) {
    // The first two skills share both the id prefix 5a1e and the name prefix "staging"; the third
    // shares neither.
    if (req.path == "/api/skills") {
      return net::WriteJSON(w, 200, R"([
        {"id":"5a1e0000-0000-4000-8000-000000000001","name":"staging-eu","slug":"staging-eu"},
        {"id":"5a1e0000-0000-4000-8000-000000000002","name":"Staging","slug":"stg"},
        {"id":"9b2f0000-0000-4000-8000-000000000003","name":"Release notes","slug":"release-notes"}])");
    }
    // With a single entry, a blank reference has just one candidate.
    if (req.path == "/api/tool-policies") return net::WriteJSON(w, 200, R"([{"id":"p-1","name":"Only","slug":"only"}])");
    // "Open" is both a full name and the start of "Open egress", and the first two ids share d4e6.
    if (req.path == "/api/network-profiles") {
      return net::WriteJSON(w, 200, R"([
        {"id":"d4e6aaaa-0000-4000-8000-000000000001","name":"Open","slug":"open","description":"listed"},
        {"id":"d4e6bbbb-0000-4000-8000-000000000002","name":"Open egress","slug":"egress"},
        {"id":"e5f70000-0000-4000-8000-000000000003","name":"Locked down","slug":"locked-down"}])");
    }
    // The description "fetched" is found only here; the list entry for this id has none. That
    // tells a test which of the two endpoints a record came from.
    if (req.path == "/api/network-profiles/e5f70000-0000-4000-8000-000000000003") {
      return net::WriteJSON(w, 200, R"({"id":"e5f70000-0000-4000-8000-000000000003","description":"fetched"})");
    }
    net::WriteError(w, 404, "not here");
  }};
  // Must stay below srv_: members are initialised in declaration order, and this one needs the
  // running server's address.
  api::Client client_{srv_.URL(), "t", false};
  TestContext t_;
  std::ostringstream &out_ = t_.out, &err_ = t_.err;
};

// The reference is trimmed, then an exact name or slug wins over prefixes, ignoring case. Prefixes
// are tried on names in any case and on ids with case kept, so "9b2f" resolves but "5A1E" finds
// nothing. A blank reference is a prefix of all three skills and is therefore ambiguous. Messages
// quote the trimmed text with inner quotes escaped.
TEST_F(CatalogueResolveTest, SkillsAndToolPolicies) {
  const std::string skill_hint = "\n\nRun 'tarvale skills list' to see available skills";
  struct Case {
    std::string ref, want_id, want_err;
  } cases[] = {
      {"STAGING", "5a1e0000-0000-4000-8000-000000000002", ""},  // exact name beats an earlier prefix match
      {"stg", "5a1e0000-0000-4000-8000-000000000002", ""},
      {" release-notes\t", "9b2f0000-0000-4000-8000-000000000003", ""},
      {"RELEASE", "9b2f0000-0000-4000-8000-000000000003", ""},  // name prefix, any case
      {"9b2f", "9b2f0000-0000-4000-8000-000000000003", ""},
      {"5A1E", "", "no skill found matching \"5A1E\"" + skill_hint},  // id prefix keeps case
      {"5a1e", "", "\"5a1e\" matches multiple skills — be more specific"},
      {"  ", "", "\"\" matches multiple skills — be more specific"},
      {"a\"b", "", "no skill found matching \"a\\\"b\"" + skill_hint},
  };
  for (const auto& c : cases) {
    auto r = resolveSkillID(client_, c.ref);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << c.ref << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want_id) << c.ref;
    } else {
      ASSERT_FALSE(r) << c.ref;
      EXPECT_EQ(r.error().Message(), c.want_err);
    }
  }
  // One list request for each row, including the rows that fail.
  EXPECT_EQ(Requests(), std::size(cases));

  // Trimming happens before the test for a full id. Such an id is returned as given, without
  // checking that it exists.
  EXPECT_EQ(*resolveSkillID(client_, std::string(" ") + kFullID), kFullID);
  EXPECT_EQ(*resolveToolPolicyID(client_, kFullID), kFullID);
  EXPECT_EQ(Requests(), std::size(cases));  // full ids ask nobody

  // The blank reference that was ambiguous among three skills resolves here, because the empty
  // prefix matches a single policy.
  EXPECT_EQ(*resolveToolPolicyID(client_, " "), "p-1");  // the only entry
  EXPECT_EQ(resolveToolPolicyID(client_, "x").error().Message(),
            "no tool policy found matching \"x\"\n\nRun 'tarvale tool-policies list' to see available policies");
  EXPECT_EQ(out_.str() + err_.str(), "");
}

// Unlike the two resolvers above, this one returns the whole record, looks a full id up at the
// server, and prints the candidates when a reference is ambiguous.
TEST_F(CatalogueResolveTest, NetworkProfiles) {
  auto open = resolveNetProfileID(t_.ctx, client_, "OPEN");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Description, "listed");  // the list record itself
  EXPECT_EQ(resolveNetProfileID(t_.ctx, client_, "lock")->Slug, "locked-down");
  // One list request for each of the two lookups: a match in the list isn't followed by a fetch of
  // the same record.
  EXPECT_EQ(Requests(), 2u);

  auto fetched = resolveNetProfileID(t_.ctx, client_, "e5f70000-0000-4000-8000-000000000003");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->Description, "fetched");
  // The server's own 404 text, "not here", is replaced by a message that names the id.
  EXPECT_EQ(resolveNetProfileID(t_.ctx, client_, kFullID).error().Message(),
            std::string("network profile not found: \"") + kFullID + "\"");
  EXPECT_EQ(resolveNetProfileID(t_.ctx, client_, "none").error().Message(),
            "no network profile found matching \"none\"\n\n"
            "Run 'tarvale network-profiles list' to see available profiles");
  // Checked before the ambiguous lookup, because that one writes to the same stream.
  EXPECT_EQ(out_.str(), "");

  // The error gives just the count; the candidates go to standard output with their ids cut to
  // eight characters, enough here to tell d4e6aaaa from d4e6bbbb.
  EXPECT_EQ(resolveNetProfileID(t_.ctx, client_, " d4e6 ").error().Message(), "\"d4e6\" is ambiguous (2 matches)");
  EXPECT_EQ(out_.str(),
            "\n  \"d4e6\" matches multiple profiles — be more specific:\n\n"
            "\n"
            " ID        NAME        \n"
            "───────────────────────\n"
            " d4e6aaaa  Open        \n"
            " d4e6bbbb  Open egress \n"
            "\n");
  EXPECT_EQ(err_.str(), "");
}

// "x" isn't a full id, so each resolver has to list first. The failure names the listing that
// failed, followed by the server's own message.
TEST(CatalogueResolveFailureTest, ListingErrorsAreWrapped) {
  ScriptedServer srv([](net::HttpRequest&, net::ResponseWriter& w) { net::WriteError(w, 500, "boom"); });
  api::Client client(srv.URL(), "t", false);
  EXPECT_EQ(resolveSkillID(client, "x").error().Message(), "list skills: boom");
  EXPECT_EQ(resolveToolPolicyID(client, "x").error().Message(), "list tool policies: boom");
  TestContext t;
  EXPECT_EQ(resolveNetProfileID(t.ctx, client, "x").error().Message(), "list network profiles: boom");
}

// Runs the real command tree against a server that accepts everything, so a successful run says
// nothing about what was sent; tests look at Posted() for that.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.cfg.APIURL = srv_.URL();
    t_.cfg.Token = "t";
  }

  Result<void> Run(const std::vector<std::string>& args, const std::string& input) {
    // Replacing the text with str() doesn't reset an end-of-file flag left by an earlier run, so
    // without clear() a second run could read nothing.
    t_.in.clear();
    t_.in.str(input);
    // The tree is built anew for each run, so no flag values carry over. The output streams aren't
    // reset and keep collecting across runs.
    cli::Command root("tarvale", "");
    root.AddCommand(NewCredentialsCmd(t_.ctx));
    root.SetOut(t_.out);
    root.SetErr(t_.err);
    return cli::Execute(root, args);
  }
  std::vector<nlohmann::json> Posted() {
    std::vector<nlohmann::json> out;
    for (const auto& r : srv_.Seen()) {
      if (r.method == "POST" && r.path == "/api/credentials") out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }

  ScriptedServer srv_{[](net::HttpRequest&, net::ResponseWriter& w) { net::WriteJSON(w, 201, "{}"); }};
  TestContext t_;
  std::ostringstream &out_ = t_.out, &err_ = t_.err;
  testing::TempDir dir_{"credentials"};
};

// The content mixes CRLF, a tab, quotes, markup characters, a non-ASCII letter and trailing
// newlines, so trimming or newline conversion would show. JSON escaping on the wire doesn't
// matter, because Posted() parses it back.
TEST_F(CredentialsTest, AddFromFileSendsTheBytesUnchanged) {
  const std::string content = "apiVersion: v1\r\nclusters:\n  - name: \"a<b>&c\" é\t\n\n";
  std::string path = dir_.Path() + "/kubeconfig";
  ASSERT_TRUE(WriteFileAtomic(path, content, 0600));
  ASSERT_TRUE(Run({"credentials", "add", "--file", path}, "  staging kube \nkubeconfig\n"));

  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["value"], content);
  EXPECT_EQ(posted[0]["name"], "staging kube");  // trimmed, otherwise as typed
  EXPECT_EQ(posted[0]["type"], "kubeconfig");
  // The key must be absent, not present with an empty value.
  EXPECT_FALSE(posted[0].contains("display_name"));
  // Prompts go to the error stream, which leaves only the result on standard output.
  EXPECT_EQ(out_.str(), "✓  Credential 'staging kube' saved.\n");
  EXPECT_EQ(err_.str(), "? Credential name (e.g. anthropic-api): ? Type (e.g. api_key): ");
}

TEST_F(CredentialsTest, PromptsComeBeforeTheFileIsRead) {
  std::string missing = dir_.Path() + "/missing";
  auto r = Run({"credentials", "add", "--file", missing}, "gh\ntoken\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read file: open " + missing + ": no such file or directory");
  // The error is both returned by Execute and printed after the prompts. The second prompt ends
  // without a newline, so "Error:" follows on the same line.
  EXPECT_EQ(err_.str(), "? Credential name (e.g. anthropic-api): ? Type (e.g. api_key): Error: read file: open " +
                            missing + ": no such file or directory\n");
  EXPECT_TRUE(Posted().empty());

  // The end of input before the type ends the command with the prompt's error.
  EXPECT_EQ(Run({"credentials", "add", "--file", missing}, "gh\n").error().Message(), "EOF");
  EXPECT_TRUE(Posted().empty());
}

}  // namespace
}  // namespace tarvale::commands
