// Organisations, members, invitations and API keys against the development server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"

namespace tarvale::e2e {
namespace {

// Runs the organisation, member, invitation and API key commands against a development server and
// checks what they print and what they leave in the local config. The fixture gives every test a
// fresh server with the demo data and a fresh home, so no test sees another's changes. Within a
// test the steps build on each other: a login or switch is kept in the home's config, and the next
// command starts from it. Comparing that config before and after a command shows which fields it
// replaces, clears or leaves alone.
constexpr const char* kAcme = "7d0c8a52-3f4e-4c1b-9a6d-2e8f10b3c501";

class OrgsTest : public ::testing::Test {
 protected:
  // Parses the config anew on every call, so a value to compare across a command has to be copied
  // out before the command runs.
  nlohmann::json Saved() const { return nlohmann::json::parse(home_.ReadConfig()); }
  DevServerProcess dev_{{"--fixture", TARVALE_DEMO_FIXTURE}};
  Home home_;
};

TEST_F(OrgsTest, NeedsALogin) {
  // The first entry spells out its type because nested braces alone give the compiler nothing to
  // deduce; the other two convert to it.
  for (auto args : {std::vector<std::string>{"org", "list"}, {"member", "list"}, {"api-key", "list"}}) {
    auto r = home_.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: not logged in — run: tarvale login\n");
  }
  // An expired token without a way to refresh it is no login either.
  home_.WriteConfig(R"({"api_url":")" + dev_.URL() +
                    R"(","gateway_url":"ws://g","token":"t","token_expires_at":"2020-01-01T00:00:00Z"})");
  EXPECT_EQ(home_.Run({"org", "list"}).err, "Error: not logged in — run: tarvale login\n");
}

// One chain of steps: Ben starts as owner of his own org, switches to Acme as a member, creates a
// third org and deletes it. Each expectation relies on the org the step before left active.
TEST_F(OrgsTest, ListShowSwitchCreate) {
  home_.LoginAs(dev_, "ben@example.com");
  auto list = home_.Run({"org", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  // The star marks the active org. Names are padded to the widest, "Acme Robotics", and ids are
  // cut to eight characters, so these strings pin the layout as well as the values.
  EXPECT_NE(list.out.find(" *       Ben's Lab      bens-lab       owner   c2b7e1d4 "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("         Acme Robotics  acme-robotics  member  7d0c8a52 "), std::string::npos);

  // Taken before the switch, to show below that switching stores a different token and not just a
  // different org id.
  std::string old_token = Saved()["token"];
  // A prefix of the id works too; the role comes from the service.
  auto sw = home_.Run({"org", "switch", "7d0c"});
  // The message repeats the argument as typed, here the prefix, while the config gets the full id.
  EXPECT_EQ(sw.out, "✓  Switched to 7d0c (role=member).\n") << sw.err;
  EXPECT_EQ(Saved()["user"]["org_id"], kAcme);
  EXPECT_EQ(Saved()["user"]["role"], "member");
  EXPECT_NE(Saved()["token"], old_token);
  EXPECT_EQ(home_.Run({"org", "current"}).out, "acme-robotics\n");

  // Acme is active now, so this also shows that an org can be looked up without switching to it.
  auto show = home_.Run({"org", "show", "bens-lab"});
  EXPECT_EQ(show.out,
            "Name:     Ben's Lab\nSlug:     bens-lab\nPlan:     free\nID:       c2b7e1d4-5a68-4f93-8e21-6d4c0f9a7b12\n"
            "Created:  2025-02-03 17:05:12 +0000 UTC\n");

  std::string expiry = Saved()["token_expires_at"];
  // The outer spaces are dropped from the name. For the slug, letters are lowered, the run " -- "
  // becomes one hyphen and the trailing "!!" disappears: "lab-two".
  auto create = home_.Run({"org", "create", "  Lab -- Two!!"});
  EXPECT_EQ(create.out, "✓  Created org Lab -- Two!! (lab-two); now active.\n") << create.err;
  EXPECT_EQ(Saved()["user"]["role"], "owner");
  EXPECT_EQ(Saved()["token_expires_at"], expiry);  // the create reply's expiry is not stored
  EXPECT_NE(home_.Run({"org", "list"}).out.find(" *       "), std::string::npos);
  EXPECT_EQ(home_.Run({"org", "current"}).out, "lab-two\n");

  auto deleted = home_.Run({"org", "delete", "--confirm=lab-two"});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(deleted.err, "⚠  Soft-deleted lab-two. Local credentials cleared.\n");
  // Deleting the active org removes both tokens and empties the org id, but the email and the old
  // expiry stay in the config.
  auto saved = Saved();
  EXPECT_FALSE(saved.contains("token"));
  EXPECT_FALSE(saved.contains("refresh_token"));
  EXPECT_EQ(saved["token_expires_at"], expiry);
  EXPECT_EQ(saved["user"]["org_id"], "");
  EXPECT_EQ(saved["user"]["email"], "ben@example.com");
}

TEST_F(OrgsTest, ArgumentAndConfirmationErrors) {
  home_.LoginAs(dev_, "ben@example.com");
  // The whole of stderr is compared, so a command may print nothing beyond its error. Both delete
  // rows expect bens-lab as the confirmation, so no earlier row may change the active org.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"org", "show", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"org", "switch"},
       "Error: missing required argument <slug>\n\n  <slug>  Org slug. Run 'tarvale org list' to see options.\n\n"
       "Run 'tarvale org switch --help' for usage\n"},
      {{"org", "switch", "nowhere"}, "Error: no org found matching \"nowhere\"\n"},
      {{"org", "delete"}, "Error: pass --confirm=bens-lab to confirm soft-delete\n"},
      {{"org", "delete", "--confirm", "acme-robotics"}, "Error: pass --confirm=bens-lab to confirm soft-delete\n"},
      {{"org", "update"}, "Error: provide --name and/or --slug\n"},
      {{"member", "role", "ada@example.com", "Admin"}, "Error: role must be one of owner|admin|member\n"},
      {{"member", "role", "ada@example.com"}, "Error: accepts 2 arg(s), received 1\n"},
      {{"member", "remove", "ADA@example.com"}, "Error: no member found matching \"ADA@example.com\"\n"},
      {{"member", "leave"}, "Error: pass --confirm to leave the active org\n"},
      {{"invite", "create", "--role=owner"}, "Error: --role must be admin or member\n"},
      {{"api-key", "create", "ci", "--role", "owner"}, "Error: --role must be admin or member\n"},
      {{"invite", "revoke", "abc"}, "Error: no invitation found matching \"abc\"\n"},
  };
  for (const auto& c : cases) {
    auto r = home_.Run(c.args);
    // The subcommand is printed on failure to tell which row it was.
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }
  // Ben only belongs to Acme as a member: the service refuses owner-only work.
  ASSERT_EQ(home_.Run({"org", "switch", "acme-robotics"}).exit_code, 0);
  // The confirmation matches the active org this time, so the command gets past the local check
  // and the refusal comes from the service.
  auto refused = home_.Run({"org", "delete", "--confirm=acme-robotics"});
  EXPECT_EQ(refused.exit_code, 1);
  // rfind with position 0 is a prefix test; the service's own wording after it is left open.
  EXPECT_EQ(refused.err.rfind("Error: delete org: ", 0), 0u) << refused.err;
  EXPECT_EQ(Saved()["user"]["org_id"], kAcme);  // nothing changed locally
}

TEST_F(OrgsTest, InvitationsAndAPIKeys) {
  home_.LoginAs(dev_, "ada@example.com");
  auto inv = home_.Run({"invite", "create", "--email", "new@example.com"});
  EXPECT_EQ(inv.exit_code, 0) << inv.err;
  EXPECT_EQ(inv.out.rfind("✓  Invitation created. Share this link (valid 7 days, single-use):\n\n  http", 0), 0u)
      << inv.out;
  // No role was given at creation, so the listed "member" is the default.
  auto invites = home_.Run({"invite", "list"});
  EXPECT_NE(invites.out.find("member  new@example.com"), std::string::npos) << invites.out;

  auto key = home_.Run({"api-key", "create", "ci-deploy", "--role=admin"});
  EXPECT_EQ(key.exit_code, 0) << key.err;
  EXPECT_EQ(key.out.rfind("✓  API key created. Copy it now — it will not be shown again.\n\n  ", 0), 0u);
  // Skips the four characters of the blank line and indent before the key, then cuts at the next
  // newline, leaving the key alone.
  std::string secret = key.out.substr(key.out.find("\n\n  ") + 4);
  secret = secret.substr(0, secret.find('\n'));
  // An empty string is found in every text, so the two searches below would fail misleadingly if
  // nothing had been extracted.
  EXPECT_FALSE(secret.empty());
  EXPECT_EQ(home_.ReadConfig().find(secret), std::string::npos);  // never stored
  auto keys = home_.Run({"api-key", "list"});
  EXPECT_NE(keys.out.find("ci-deploy  admin  —"), std::string::npos) << keys.out;
  EXPECT_EQ(keys.out.find(secret), std::string::npos);

  // Revoking needs at least four characters of an id.
  size_t id_at = keys.out.find("\n ", keys.out.find("───")) + 2;
  // The search starts at the table's rule line, finds the newline and space that open the first
  // row, and steps over both. Only one key exists, so these eight characters are its id.
  std::string id = keys.out.substr(id_at, 8);
  // Three characters are refused although they are a true prefix of the only key; with a fourth
  // the same id is accepted.
  EXPECT_EQ(home_.Run({"api-key", "revoke", id.substr(0, 3)}).err,
            "Error: no api key found matching \"" + id.substr(0, 3) + "\"\n");
  EXPECT_EQ(home_.Run({"api-key", "revoke", id.substr(0, 4)}).out, "✓  Revoked.\n");
  EXPECT_EQ(home_.Run({"api-key", "list"}).out, "  No active API keys.\n");
}

TEST_F(OrgsTest, MembersAndLeaving) {
  home_.LoginAs(dev_, "ada@example.com");
  auto members = home_.Run({"member", "list"});
  EXPECT_NE(members.out.find(" ben@example.com  Ben Okafor    member  5e9b7d14 "), std::string::npos)
      << members.out;
  // The printed line alone would not prove the change, so the list is read again to see the new
  // role.
  EXPECT_EQ(home_.Run({"member", "role", "ben@example.com", "admin"}).out, "✓  Set ben@example.com → admin.\n");
  EXPECT_NE(home_.Run({"member", "list"}).out.find("Ben Okafor    admin"), std::string::npos);

  // A second home keeps Ben's login apart from Ada's, so both can act on the same server in turn.
  Home ben;
  ben.LoginAs(dev_, "ben@example.com");
  // Leaving acts on the active org, so without this switch Ben would be leaving his own lab
  // instead of Acme.
  ASSERT_EQ(ben.Run({"org", "switch", "acme-robotics"}).exit_code, 0);
  auto left = ben.Run({"member", "leave", "--confirm"});
  EXPECT_EQ(left.exit_code, 0) << left.err;
  EXPECT_EQ(left.err, "⚠  Left the org. Local credentials cleared.\n");
  // Saved reads Ada's home, so Ben's config is parsed here directly.
  auto saved = nlohmann::json::parse(ben.ReadConfig());
  EXPECT_FALSE(saved.contains("token"));
  EXPECT_FALSE(saved.contains("refresh_token"));
  EXPECT_EQ(saved["user"]["org_id"], "");
  EXPECT_FALSE(saved["user"].contains("role"));
  EXPECT_EQ(ben.Run({"org", "list"}).err, "Error: not logged in — run: tarvale login\n");
  // Ben's config only shows that his side was cleared; Ada's list shows that the service dropped
  // him too.
  EXPECT_EQ(home_.Run({"member", "list"}).out.find("ben@example.com"), std::string::npos);
}

}  // namespace
}  // namespace tarvale::e2e
