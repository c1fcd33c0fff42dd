// Catalogue browsing and credentials against the development server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pty.h"

namespace tarvale::e2e {
namespace {

// Each test starts its own server process and an empty home directory, then logs in. Commands run
// as real processes and are judged by exit code, standard output and standard error, so changes to
// stored credentials or route overrides stay within one test.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.LoginAs(dev_, "ada@example.com"); }
  // Answers the method and path with the status from now on.
  void Override(const std::string& route, int status) {
    // The nested braces become an object keyed by route, for example {"status": {"GET
    // /api/skills": 503}}.
    nlohmann::json scenario = {{"status", {{route, status}}}};
    // The server is another process, so its behaviour is changed over HTTP. With -f, curl turns an
    // HTTP error into a non-zero exit code.
    auto r = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d", scenario.dump(), dev_.URL() + "/_dev/scenario"}});
    ASSERT_TRUE(r && r->exit_code == 0);
  }
  // For commands that must succeed without any message on standard error. The checks do not stop
  // the test, and the result is returned so that the caller can compare the output.
  ProcessResult Ok(const std::vector<std::string>& args) {
    auto r = home_.Run(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << args[0];
    return r;
  }

  DevServerProcess dev_{{"--fixture", TARVALE_DEMO_FIXTURE}};
  Home home_;
};

// Uses no fixture: there is no server here and nothing in the home directory, so the refusal can
// only come from the client itself.
TEST(CatalogueLoginTest, EveryCommandNeedsALogin) {
  Home home;
  // The first entry spells out its type because the type of the list is deduced from it; the bare
  // braces after it then convert. Some entries use other names of a command, such as manifest and
  // netprofiles, so those are covered too.
  for (auto args : {std::vector<std::string>{"manifests", "list"}, {"manifest", "get", "x"}, {"netprofiles", "list"},
                    {"tool-policy", "get", "x"}, {"skills", "list"}, {"integrations"}, {"credentials", "list"},
                    {"credentials", "set", "x"}}) {
    // The login check comes ahead of the others: credentials set has no value on its input here
    // and would otherwise complain about that.
    auto r = home.Run(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, "Error: not logged in — run: tarvale login\n") << args[0];
  }
}

// Compares whole tables, trailing spaces included. Each column is as wide as its widest cell, so a
// longer name in the fixture moves the rule and every row of that table.
TEST_F(CatalogueTest, Lists) {
  // IDs are cut to their first eight characters. The version takes eight as well but ends in an
  // ellipsis: sv-20250301-4c1e becomes sv-2025 and the mark.
  EXPECT_EQ(Ok({"manifests", "list"}).out,
            "\n"
            " NAME         TEMPLATE VERSION  PATCH     ID        CREATED             \n"
            "────────────────────────────────────────────────────────────────────────\n"
            " Claude Code  sv-2025…          3 fields  a1f3c5e7  2025-03-01 08:00:00 \n"
            " Python data  sv-2025…          4 fields  b2e4d6f8  2025-02-15 10:00:00 \n"
            " Bare shell   sv-2025…          —         c3d5e7f9  2025-01-01 00:00:00 \n"
            "\n");
  // The builtin mark is part of the name cell and so counts towards the width of that column. A
  // profile that is not the default has an empty cell there, not "no".
  EXPECT_EQ(Ok({"network-profiles", "list"}).out,
            "\n"
            " NAME            DEFAULT ACTION  RULES  DEFAULT  ID       \n"
            "──────────────────────────────────────────────────────────\n"
            " Open (builtin)  allow           0      yes      d4e6f8a0 \n"
            " Locked down     deny            3               e5f7a9b1 \n"
            "\n");
  EXPECT_EQ(Ok({"tool-policies", "list"}).out,
            "\n"
            " NAME             RULES  ID        CREATED             \n"
            "───────────────────────────────────────────────────────\n"
            " No force pushes  2      f6a8b0c2  2025-02-20 09:00:00 \n"
            " Permissive       0      a7b9c1d3  2025-01-01 00:00:00 \n"
            "\n");
  EXPECT_EQ(Ok({"skills", "list"}).out,
            "\n"
            " NAME           ENABLED  ID        CREATED             \n"
            "───────────────────────────────────────────────────────\n"
            " Release notes  yes      b8c0d2e4  2025-03-02 15:00:00 \n"
            " SQL review     no       c9d1e3f5  2025-03-05 08:30:00 \n"
            "\n");
  // The time stops at the minute here, unlike in the other tables, and a service that is not
  // connected shows a dash.
  EXPECT_EQ(Ok({"integrations"}).out,
            "\n"
            " NAME    DISPLAY NAME  STATUS          CONNECTED AT     \n"
            "────────────────────────────────────────────────────────\n"
            " github  GitHub        ● connected     2025-02-01 10:00 \n"
            " slack   Slack         ○ disconnected  -                \n"
            " linear  Linear        ○ disconnected  -                \n"
            "\n");
  // The table gives name, type, short ID and time, and no part of a stored value.
  EXPECT_EQ(Ok({"credentials", "list"}).out,
            "\n"
            " NAME                TYPE        ID        CREATED             \n"
            "───────────────────────────────────────────────────────────────\n"
            " anthropic-api       api_key     d0e2f4a6  2025-02-02 08:00:00 \n"
            " staging-kubeconfig  kubeconfig  e1f3a5b7  2025-02-12 13:45:00 \n"
            "\n");
  // Times are shown in local time (a POSIX zone string needs no zone database).
  auto tokyo = home_.Run({"skills", "list"}, {"TZ=JST-9"});
  // In a POSIX zone string the sign is reversed, so JST-9 is nine hours ahead of UTC. 15:00 on 2
  // March becomes 00:00 on 3 March, which shows that the date moves along with the hour.
  EXPECT_NE(tokyo.out.find(" Release notes  yes      b8c0d2e4  2025-03-03 00:00:00 "), std::string::npos) << tokyo.out;
}

TEST_F(CatalogueTest, EmptyListsSaySo) {
  testing::TempDir dir{"e2e-fixture"};
  // The fixture holds a user and nothing else, so that the login works and every catalogue list is
  // empty.
  ASSERT_TRUE(WriteFileAtomic(dir.Path() + "/empty.json",
                              R"({"users":[{"id":"u1","email":"solo@example.com","name":"Solo","org_id":"o1","role":"owner"}]})",
                              0600));
  DevServerProcess empty({"--fixture", dir.Path() + "/empty.json"});
  // A second home keeps this login apart from the one in home_, which points at the server with
  // the demo data.
  Home home;
  home.LoginAs(empty, "solo@example.com");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"manifests", "list"}, "  No manifests.\n"},
      {{"network-profiles", "list"}, "  No network profiles.\n"},
      {{"tool-policies", "list"}, "  No tool policies.\n"},
      {{"skills", "list"}, "  No skills.\n"},
      {{"integrations"}, "  No integrations available.\n"},
      {{"credentials", "list"}, "  No credentials stored.\n"},
  };
  // An empty list is a success: exit code 0 and one line on standard output, without a table
  // header or the blank lines around a table.
  for (const auto& c : cases) {
    auto r = home.Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// Cut cells and placeholders: the built-in suffix follows the cut name, an empty pattern
// shows "(any)", a connection without a time "-".
TEST(CatalogueCellsTest, PlaceholdersAndShortening) {
  testing::TempDir dir{"e2e-fixture"};
  // The names are made to be too long for their columns, and the empty pattern and the missing
  // connection time bring out the placeholders. Shortening one of the names could make its check
  // meaningless.
  ASSERT_TRUE(WriteFileAtomic(dir.Path() + "/edges.json", R"({
    "users": [{"id": "u1", "email": "solo@example.com", "name": "Solo", "org_id": "o1", "role": "owner"}],
    "network_profiles": [{"id": "11111111-0000-4000-8000-000000000001", "name": "Builtin egress profile, forty bytes long",
                          "slug": "long", "default_action": "log", "is_builtin": true, "rules": []}],
    "tool_policies": [{"id": "22222222-0000-4000-8000-000000000002", "name": "Any", "slug": "any",
                       "rules": [{"name": "a rule name longer than 22", "tool": "tool-name-longer", "mode": "audit",
                                  "pattern": []}]}],
    "integrations": [{"name": "integration-named-21c", "display_name": "Connected, no time", "connected": true}]
  })", 0600));
  DevServerProcess dev({"--fixture", dir.Path() + "/edges.json"});
  Home home;
  home.LoginAs(dev, "solo@example.com");
  // The name has 40 characters. 27 of them and the ellipsis remain, and the mark is added after
  // the cut, so a long name cannot push it out.
  EXPECT_NE(home.Run({"network-profiles", "list"}).out.find(" Builtin egress profile, for… (builtin)  log "),
            std::string::npos);
  // The rule name is cut to 22 characters and the tool to 12, both counting the ellipsis:
  // tool-name-longer keeps its first 11.
  EXPECT_NE(home.Run({"tool-policies", "get", "any"}).out.find(" a rule name longer th…  tool-name-l…  audit  (any)   \n"),
            std::string::npos);
  // The name has 21 characters, one more than the column takes, so 19 and the ellipsis are left.
  // The display name next to it fits and stays whole.
  EXPECT_NE(home.Run({"integrations"}).out.find(" integration-named-2…  Connected, no time  ● connected  -            \n"),
            std::string::npos);
}

// Covers a manifest with every field and one with the optional parts missing, and both the plural
// and the singular form of the command.
TEST_F(CatalogueTest, ManifestDetails) {
  // A manifest is found by part of its name, whatever the case. The patch count is the number of
  // top-level keys, here agents, network_profile and toolchains, and the stack version is given in
  // full, unlike in the list.
  EXPECT_EQ(Ok({"manifests", "get", "CLAUDE"}).out,
            "\n"
            "Name:           Claude Code\n"
            "ID:             a1f3c5e7-0b2d-4f69-8a1c-3e5b7d9f1a20\n"
            "Stack version:  sv-20250301-4c1e\n"
            "Patch:          3 fields\n"
            "Auto-stop:      45m\n"
            "Created:        2025-03-01 08:00:00\n"
            "\n"
            "Patch\n"
            "{\n"
            "  \"agents\": [\n"
            "    {\n"
            "      \"name\": \"claude-code\"\n"
            "    }\n"
            "  ],\n"
            "  \"network_profile\": \"open\",\n"
            "  \"toolchains\": [\n"
            "    \"node@20\",\n"
            "    \"python@3.12\"\n"
            "  ]\n"
            "}\n"
            "\n");
  // No auto-stop and an empty patch: neither the key nor the section.
  EXPECT_EQ(Ok({"manifest", "get", "bare-shell"}).out,
            "\n"
            "Name:           Bare shell\n"
            "ID:             c3d5e7f9-2d4f-4b8c-8c3e-5a7d9f1b3c42\n"
            "Stack version:  sv-20250101-0001\n"
            "Patch:          —\n"
            "Created:        2025-01-01 00:00:00\n"
            "\n");
}

// Covers a profile with rules and one without, the first found by the start of its name, the
// second by its full ID.
TEST_F(CatalogueTest, NetworkProfileDetails) {
  // A rule that names no port shows a dash, and several domains share one cell, separated by
  // commas. This profile is neither default nor builtin, so the line for flags is left out rather
  // than left empty.
  EXPECT_EQ(Ok({"network-profiles", "get", "locked"}).out,
            "\n"
            "Name:            Locked down\n"
            "ID:              e5f7a9b1-4f6b-4dae-8e5a-7c9f1b3d5e64\n"
            "Description:     Package registries and the company Git only\n"
            "Default action:  deny\n"
            "Created:         2025-02-10 12:00:00\n"
            "\n"
            "Rules\n"
            "\n"
            " ACTION  PROTO  PORT  DOMAINS                          \n"
            "───────────────────────────────────────────────────────\n"
            " allow   https  443   pypi.org, files.pythonhosted.org \n"
            " allow   https  -     git.example.com                  \n"
            " deny    tcp    22    *                                \n"
            "\n");
  // Here the flags line appears, and one sentence takes the place of both the rules heading and
  // the table.
  EXPECT_EQ(Ok({"netprofile", "get", "d4e6f8a0-3e5a-4c9d-9d4f-6b8e0a2c4d53"}).out,
            "\n"
            "Name:            Open\n"
            "ID:              d4e6f8a0-3e5a-4c9d-9d4f-6b8e0a2c4d53\n"
            "Description:     Unrestricted egress\n"
            "Default action:  allow\n"
            "Flags:           default  builtin\n"
            "Created:         2025-01-01 00:00:00\n"
            "\n"
            "  No rules defined.\n"
            "\n");
}

TEST_F(CatalogueTest, ToolPolicyAndSkillDetails) {
  // Values line up two spaces after the longest label that is shown. Here that is "Created:" with
  // 8 characters, so values start after 10; for network profiles "Default action:" moves them to
  // 17. A new, longer label would shift every line.
  EXPECT_EQ(Ok({"tool-policies", "get", "no-force-pushes"}).out,
            "\n"
            "Name:     No force pushes\n"
            "ID:       f6a8b0c2-5a7c-4ebf-9f6b-8d0a2c4e6f75\n"
            "Created:  2025-02-20 09:00:00\n"
            "\n"
            "Rules\n"
            "\n"
            " NAME               TOOL     MODE        PATTERN                        \n"
            "────────────────────────────────────────────────────────────────────────\n"
            " block force push   bash     deny        git push --force* git push -f* \n"
            " read-only kubectl  kubectl  allow_only  get * describe * logs *        \n"
            "\n");
  // Found by the first four characters of its ID. These must match in case: the error test below
  // tries F6A8 and finds nothing.
  EXPECT_EQ(Ok({"toolpolicies", "get", "a7b9"}).out,
            "\n"
            "Name:     Permissive\n"
            "ID:       a7b9c1d3-6b8d-4fc0-8a7c-9e1b3d5f7a86\n"
            "Created:  2025-01-01 00:00:00\n"
            "\n"
            "  No rules — all tool invocations are allowed.\n"
            "\n");
  // The content is printed as it is stored, with the Markdown heading left unrendered.
  EXPECT_EQ(Ok({"skills", "get", "release-notes"}).out,
            "\n"
            "Name:         Release notes\n"
            "ID:           b8c0d2e4-7c9e-4ad1-9b8d-0f2c4e6a8b97\n"
            "Description:  Writes release notes from merged pull requests\n"
            "Enabled:      yes\n"
            "Created:      2025-03-02 15:00:00\n"
            "\n"
            "Content\n"
            "# Release notes\n"
            "\n"
            "Group changes by area; link every pull request.\n"
            "\n"
            "\n");
}

// The wording shows which way a reference went. A full ID is fetched directly, so the service says
// that it is not found; anything else is first matched against the list, and the client says that
// nothing matches. Blanks are trimmed to an empty reference, which fits every entry and is
// therefore ambiguous.
TEST_F(CatalogueTest, ReferenceAndServiceErrors) {
  // Standard output is compared too, because an ambiguous profile prints its candidates there
  // while the error itself goes to standard error.
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{"skills", "get", "nothing"}, "",
       "Error: no skill found matching \"nothing\"\n\nRun 'tarvale skills list' to see available skills\n"},
      {{"skills", "get", "  "}, "", "Error: \"\" matches multiple skills — be more specific\n"},
      {{"skills", "get", "00000000-0000-4000-8000-000000000000"}, "", "Error: get skill: skill not found\n"},
      {{"tool-policies", "get", "F6A8"}, "",
       "Error: no tool policy found matching \"F6A8\"\n\n"
       "Run 'tarvale tool-policies list' to see available policies\n"},
      {{"tool-policies", "get", "00000000-0000-4000-8000-000000000000"}, "",
       "Error: get tool policy: tool policy not found\n"},
      {{"network-profiles", "get", "00000000-0000-4000-8000-000000000000"}, "",
       "Error: network profile not found: \"00000000-0000-4000-8000-000000000000\"\n"},
      {{"network-profiles", "get", " "},
       "\n  \"\" matches multiple profiles — be more specific:\n\n"
       "\n"
       " ID        NAME        \n"
       "───────────────────────\n"
       " d4e6f8a0  Open        \n"
       " e5f7a9b1  Locked down \n"
       "\n",
       "Error: \"\" is ambiguous (2 matches)\n"},
      {{"manifests", "get", "nothing"}, "", "Error: no manifest found matching \"nothing\"\n"},
      {{"manifests", "get"}, "",
       "Error: missing required argument <id>\n\n  <id>  Manifest ID, name, or unique prefix.\n"
       "        Run 'tarvale manifests list' to see available manifests.\n\n"
       "Run 'tarvale manifests get --help' for usage\n"},
      {{"skills", "get", "a", "b"}, "",
       "Error: expected 1 argument (id), got 2\n\nRun 'tarvale skills get --help' for usage\n"},
  };
  // Exit code 1 covers all of these, from wrong usage to an error reported by the service, so the
  // text is what tells them apart.
  for (const auto& c : cases) {
    auto r = home_.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[2];
    EXPECT_EQ(r.out, c.out) << c.args[2];
    EXPECT_EQ(r.err, c.err);
  }

  // Overrides stay in force until the end of the test, so they come after the cases above, which
  // need working routes.
  Override("GET /api/skills", 503);
  // Only the single manifest fails; the list of manifests still works, which lets the client get
  // as far as the second request.
  Override("GET /api/manifests/a1f3c5e7-0b2d-4f69-8a1c-3e5b7d9f1a20", 500);
  auto listing = home_.Run({"skills", "list"});
  EXPECT_EQ(listing.exit_code, 1);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  // The rest of the message depends on the failure and is left open.
  EXPECT_EQ(listing.err.rfind("Error: list skills: ", 0), 0u) << listing.err;
  // A skill given by name is looked up in the list first, so this fails with the error of the list
  // and never gets to the skill itself.
  EXPECT_EQ(home_.Run({"skills", "get", "release"}).err.rfind("Error: list skills: ", 0), 0u);
  // The slug is resolved through the list, which works, and the request for the manifest then
  // fails. The prefix therefore names the get step and not the list.
  auto fetch = home_.Run({"manifests", "get", "claude-code"});
  EXPECT_EQ(fetch.exit_code, 1);
  EXPECT_EQ(fetch.err.rfind("Error: get manifest: ", 0), 0u) << fetch.err;
}

// A fixed environment, so that the screen does not depend on who runs the test: no colour codes to
// break up the searched text, times in UTC, and the test's own home, where the login is stored.
std::vector<std::string> PtyEnv(const Home& home) {
  return {"HOME=" + home.Path(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "TERM=xterm", "TZ=UTC"};
}

TEST_F(CatalogueTest, CredentialsTypedOnATerminal) {
  // An unusual string, so that finding it anywhere in the output can only mean that the value
  // leaked.
  const std::string secret = "s3cret-VALUE-42";
  // Each pair is a prompt to wait for and the keys to send then. The keys end in a carriage
  // return, which is what Enter sends on a terminal.
  auto add = RunInPty({TARVALE_BIN, "credentials", "add"}, PtyEnv(home_),
                      {{"Credential name (e.g. anthropic-api):", "ci-token\r"},
                       {"Type (e.g. api_key):", "api_key\r"},
                       {"Value (hidden):", secret + "\r"}});
  EXPECT_EQ(add.exit_code, 0) << add.screen;
  // The line break follows the prompt directly, so neither the value nor stars in its place were
  // shown. Lines end in \r\n because the terminal adds the carriage return.
  EXPECT_NE(add.screen.find("? Value (hidden): \r\n✓  Credential 'ci-token' saved.\r\n"), std::string::npos)
      << add.screen;
  EXPECT_EQ(add.screen.find(secret), std::string::npos) << "the value was echoed";

  // set always stores an OAuth token, whatever the type was before.
  auto set = RunInPty({TARVALE_BIN, "credentials", "set", "anthropic-api"}, PtyEnv(home_),
                      {{"Value (hidden):", secret + "\r"}});
  EXPECT_EQ(set.exit_code, 0) << set.screen;
  EXPECT_NE(set.screen.find("✓  Credential 'anthropic-api' saved."), std::string::npos) << set.screen;
  EXPECT_EQ(set.screen.find(secret), std::string::npos);

  auto list = Ok({"credentials", "list"}).out;
  // The demo data has this credential as api_key, so the row shows that its type was replaced. The
  // padding is that of staging-kubeconfig, the longest name in the table.
  EXPECT_NE(list.find(" anthropic-api       oauth_token "), std::string::npos) << list;
  EXPECT_NE(list.find(" ci-token            api_key "), std::string::npos) << list;
  EXPECT_EQ(list.find(secret), std::string::npos);
  // The value goes to the server only; the client must not keep a copy in its own configuration
  // file.
  EXPECT_EQ(home_.ReadConfig().find(secret), std::string::npos);

  // Without a terminal the value comes from standard input, unprompted; an
  // empty one is refused and nothing is sent.
  auto empty = home_.Run({"credentials", "set", "other"});
  // No input is passed to this run, so standard input is empty, and that is an error rather than
  // an empty credential.
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "Error: no credential value on standard input\n");
  // The list is asked again because the error alone would not show that nothing was stored.
  EXPECT_EQ(Ok({"credentials", "list"}).out.find("other"), std::string::npos);
  auto piped = home_.Run({"credentials", "set", "piped"}, {}, secret + "\n");
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  // The whole output is compared, so a prompt printed although nobody is at a terminal would fail
  // here.
  EXPECT_EQ(piped.out, "✓  Credential 'piped' saved.\n");
  EXPECT_EQ(piped.err, "");
  EXPECT_NE(Ok({"credentials", "list"}).out.find(" piped "), std::string::npos);
}

TEST_F(CatalogueTest, CredentialFromAFile) {
  testing::TempDir dir{"e2e-cred"};
  std::string path = dir.Path() + "/kubeconfig";
  // The text is recognisable, so the check of the screen below can tell whether the file's
  // contents were shown.
  ASSERT_TRUE(WriteFileAtomic(path, "apiVersion: v1\nkind: Config\n", 0600));
  // Only name and type are answered, because the file supplies the value. A prompt for the value
  // would be left without an answer.
  auto add = RunInPty({TARVALE_BIN, "credentials", "add", "--file", path}, PtyEnv(home_),
                      {{"Credential name (e.g. anthropic-api):", "prod-kube\r"}, {"Type (e.g. api_key):", "kubeconfig\r"}});
  EXPECT_EQ(add.exit_code, 0) << add.screen;
  EXPECT_NE(add.screen.find("✓  Credential 'prod-kube' saved."), std::string::npos) << add.screen;
  // Confirms that the value prompt was skipped altogether and not just answered from the file.
  EXPECT_EQ(add.screen.find("Value (hidden)"), std::string::npos);
  EXPECT_EQ(add.screen.find("apiVersion"), std::string::npos);
  // The type is stored as typed; it is not worked out from the contents of the file.
  EXPECT_NE(Ok({"credentials", "list"}).out.find(" prod-kube           kubeconfig "), std::string::npos);

  // The path is used as given: "~" is not the home directory.
  ASSERT_TRUE(WriteFileAtomic(home_.Path() + "/kubeconfig", "in home", 0600));
  // The file written above sits exactly where an expanded path would lead, so the command would
  // succeed if the tilde were replaced. Its failure is what proves that it is not.
  auto missing = RunInPty({TARVALE_BIN, "credentials", "add", "--file", "~/kubeconfig"}, PtyEnv(home_),
                          {{"Credential name (e.g. anthropic-api):", "x\r"}, {"Type (e.g. api_key):", "y\r"}});
  EXPECT_EQ(missing.exit_code, 1);
  // The message repeats the path as it was typed, so the user can see that the tilde was taken
  // literally.
  EXPECT_NE(missing.screen.find("Error: read file: open ~/kubeconfig: no such file or directory"), std::string::npos)
      << missing.screen;
}

}  // namespace
}  // namespace tarvale::e2e
