// What the operations put on the wire, checked at a loopback server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/api/client.h"
#include "tests/cli_app/scripted_server.h"

namespace tarvale::api {
namespace {

using testing::ScriptedServer;

// Answers every request with the given status and body.
ScriptedServer Answer(int status, std::string body) {
  // Status and body are captured by copy because the server keeps answering after this function
  // has returned; captured references would dangle.
  return ScriptedServer([status, body](auto&, net::ResponseWriter& w) { net::WriteJSON(w, status, body); });
}

// Pins the exact request each operation sends. An id is escaped as one path segment, so "team/ops"
// becomes team%2Fops and can't add a path level, while the upload's file name uses query rules,
// where a space becomes "+". Operations without arguments still differ in their bodies: CancelRun
// posts null, ResumeSpace posts {}.
TEST(OperationsTest, RequestShapes) {
  // The status and reply are what the server answers; the four strings after them are what the
  // request must have looked like. GET and DELETE rows leave body and content type empty.
  struct Case {
    std::function<bool(Client&)> call;
    int status;
    std::string reply;
    std::string method, target, body, content_type;
  } cases[] = {
      {[](Client& c) { return c.LaunchMission("triage", "nightly", {}, "  \n ").has_value(); }, 201,
       R"({"run_id":"r1"})", "POST", "/api/deputies/triage/runs", R"({"mission":"nightly"})", "application/json"},
      {[](Client& c) {
         // An input value that is itself valid JSON goes out as that JSON: the twenty-digit text
         // arrives as a number with all its digits, and the quoted text as a string with its angle
         // brackets escaped. The keys are given as z, a and arrive as a, z. Notes are trimmed, and
         // the row above shows that blank notes and empty inputs leave their keys out.
         return c.LaunchMission("team/ops", "m", {{"z", "12345678901234567890"}, {"a", "\"<2>\""}}, " check it ")
             .has_value();
       },
       201, R"({"run_id":"r1"})", "POST", "/api/deputies/team%2Fops/runs",
       R"({"mission":"m","inputs":{"a":"\u003c2\u003e","z":12345678901234567890},"notes":"check it"})",
       "application/json"},
      {[](Client& c) { return c.ListDeputyMissions("a/b c").has_value(); }, 200, R"({"missions":[]})", "GET",
       "/api/deputies/a%2Fb%20c/missions", "", ""},
      {[](Client& c) { return c.SendRunMessage("run/1", "hi").has_value(); }, 202, "", "POST",
       "/api/engagements/runs/run%2F1/message", R"({"text":"hi"})", "application/json"},
      {[](Client& c) { return c.UploadFile("s1", "my file&.png", "\x89PNG").has_value(); }, 200,
       R"({"path":"/home/agent/shared/x.png"})", "POST", "/api/spaces/s1/attachments?filename=my+file%26.png",
       "\x89PNG", "application/octet-stream"},
      {[](Client& c) { return c.UploadAttachment("s1", std::string("a\0b", 3)).has_value(); }, 200,
       R"({"path":"/p"})", "POST", "/api/spaces/s1/attachments", std::string("a\0b", 3),
       "application/octet-stream"},
      {[](Client& c) { return c.CancelRun("r1").has_value(); }, 200, "", "POST", "/api/runs/r1/cancel", "null",
       "application/json"},
      // "." and ".." would be resolved away by a proxy that normalises paths.
      {[](Client& c) { return c.GetRun("..").has_value(); }, 200, R"({"id":"r1"})", "GET", "/api/runs/%2E.", "",
       ""},
      {[](Client& c) { return c.CancelRun(".").has_value(); }, 200, "", "POST", "/api/runs/%2E/cancel", "null",
       "application/json"},
      {[](Client& c) { return c.StopSpace("../s1", "user").has_value(); }, 200, "", "POST",
       "/api/spaces/..%2Fs1/stop", R"({"reason":"user"})", "application/json"},
      {[](Client& c) { return c.GetOrg("...").has_value(); }, 200, R"({"id":"o1"})", "GET", "/api/orgs/...", "",
       ""},
      {[](Client& c) { return c.ResumeSpace("s1").has_value(); }, 202, "", "POST", "/api/spaces/s1/resume", "{}",
       "application/json"},
      {[](Client& c) { return c.StopSpace("s1", "user").has_value(); }, 200, "", "POST", "/api/spaces/s1/stop",
       R"({"reason":"user"})", "application/json"},
      {[](Client& c) { return c.DeleteOrg("o1").has_value(); }, 202, "", "DELETE", "/api/orgs/o1", "", ""},
      {[](Client& c) { return c.ChangeMemberRole("o1", "u2", "admin").has_value(); }, 204, "", "PATCH",
       "/api/orgs/o1/members/u2", R"({"role":"admin"})", "application/json"},
      {[](Client& c) { return c.UpdateOrg("o1", std::nullopt, "new-slug").has_value(); }, 200, R"({"id":"o1"})",
       "PATCH", "/api/orgs/o1", R"({"slug":"new-slug"})", "application/json"},
      {[](Client& c) { return c.AttachEngagementPTY("e1", "tok").has_value(); }, 200, R"({"ws_url":"ws://x"})",
       "POST", "/api/engagements/e1/attach/pty", R"({"attach_token":"tok"})", "application/json"},
      {[](Client& c) { return c.Register("a@b.example", "pw", "").has_value(); }, 201, R"({"token":"t"})", "POST",
       "/api/auth/register", R"({"email":"a@b.example","password":"pw"})", "application/json"},
      {[](Client& c) { return c.AddCredential("gh", "GitHub", "token", "v").has_value(); }, 201, "", "POST",
       "/api/credentials", R"({"name":"gh","display_name":"GitHub","type":"token","value":"v"})",
       "application/json"},
  };
  // A new server for each row keeps its request log separate, so index 0 below is this row's
  // request.
  for (const auto& c : cases) {
    auto srv = Answer(c.status, c.reply);
    Client client(srv.URL(), "tok", false);
    // EXPECT rather than ASSERT, so that the request is still compared when the client rejects the
    // reply.
    EXPECT_TRUE(c.call(client)) << c.target;
    auto seen = srv.Seen();
    // Guards the indexing below and also shows that the operation made no retry or extra lookup.
    ASSERT_EQ(seen.size(), 1u) << c.target;
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, c.body) << c.target;
    EXPECT_EQ(seen[0].Header("Content-Type"), c.content_type) << c.target;
    // Holds for Register too: a client that has a token sends it there as well.
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok");
  }
}

// Covers how replies are judged and decoded; each block has its own server and reply.
TEST(OperationsTest, RepliesAndTheirErrors) {
  {
    // The accepted status belongs to the operation. DeleteOrg succeeds on 202 in the table above,
    // but 204 is an error here although it is also a 2xx, while ChangeMemberRole accepts 204.
    auto srv = Answer(204, "");
    auto r = Client(srv.URL(), "t", false).DeleteOrg("o1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unexpected status 204 from DELETE /api/orgs/o1");
  }
  {
    // The right status isn't enough: a launch without a run id is reported as a failure, since the
    // caller would have nothing to follow.
    auto srv = Answer(201, R"({"run_id":"","status":"queued"})");
    auto r = Client(srv.URL(), "t", false).LaunchMission("d", "m", {}, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "the server accepted the launch but returned no run id");
  }
  {
    // The list sits under a key of the reply object. The null "next" beside it and the fields
    // missing from the entry don't make decoding fail.
    auto srv = Answer(200, R"({"deputies":[{"slug":"triage","mission_count":3}],"next":null})");
    auto r = Client(srv.URL(), "t", false).ListDeputies();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].MissionCount, 3);
  }
  {
    // This reply is a bare array, and both calls read the same one. The full listing keeps the
    // patch as JSON text instead of decoding it into fields.
    auto srv = Answer(200, R"([{"id":"m1","name":"Node","slug":"node","patch":{"image":"node:20"}}])");
    Client c(srv.URL(), "t", false);
    EXPECT_EQ(c.ListManifests()->at(0).Slug, "node");
    EXPECT_EQ(c.ListManifestsFull()->at(0).Patch.text, R"({"image":"node:20"})");
  }
  {
    // The two times are an hour apart, so reading attached_at into ExpiresAt by mistake would show
    // up below.
    auto srv = Answer(200, R"({"engagement_id":"e","run_id":"r","attach_token":"a",
                               "attached_at":"2026-12-14T06:00:00Z","window_expires_at":"2026-12-14T07:00:00Z"})");
    auto r = Client(srv.URL(), "t", false).AttachEngagement("e");
    ASSERT_TRUE(r);
    EXPECT_EQ(FormatRFC3339Nano(r->ExpiresAt), "2026-12-14T07:00:00Z");
    // The body is an empty object, not an empty string or null.
    EXPECT_EQ(srv.Seen()[0].body, "{}");
  }
}

}  // namespace
}  // namespace tarvale::api
