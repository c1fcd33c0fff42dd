// Encoding and decoding of the service records: key order, omitted members,
// optional and raw members, and Go's decoding rules.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/sdk/account.h"
#include "libs/sdk/catalogue.h"
#include "libs/sdk/daemon.h"
#include "libs/sdk/run.h"
#include "libs/sdk/space.h"

namespace tarvale::sdk {
namespace {

// Comparing the final text, not a parsed value, lets the tests below check key order, spacing and
// escaping as well as content.
template <typename T>
std::string Encode(const T& v) {
  return Marshal(ToJson(v));
}

// Three kinds of member behave differently. Plain required strings are written even when empty, as
// in the first row. Members with the omission mark vanish when empty or zero, so a timeout request
// with 0 seconds has no "add_secs". Optional members vanish only when unset: a slug set to "" is
// still written, which lets an update tell "clear this" from "leave it alone". The "fix <it> &
// ship" row shows that <, > and & are escaped the way Go's encoder does it.
TEST(RequestRecordsTest, OmittedKeysFollowTheRecordRules) {
  struct Case {
    // Rows hold text that is encoded while the table is built, so records of different types can
    // share one array.
    std::string got, want;
  } cases[] = {
      {Encode(CreateSpaceRequest{}), R"({"name":"","manifest_id":""})"},
      {Encode(CreateSpaceRequest{"dev", "m1", "vol-1", "c2"}),
       R"({"name":"dev","manifest_id":"m1","from_volume":"vol-1","compute_class_id":"c2"})"},
      {Encode(RegisterRequest{"a@b.example", "pw", "", "ignored-when-empty"}),
       R"({"email":"a@b.example","password":"pw","invitation_token":"ignored-when-empty"})"},
      {Encode(RegisterRequest{"a@b.example", "pw", "Ada", ""}),
       R"({"email":"a@b.example","password":"pw","name":"Ada"})"},
      {Encode(UpdateOrgRequest{std::nullopt, std::string("")}), R"({"slug":""})"},
      {Encode(UpdateOrgRequest{std::string("New"), std::nullopt}), R"({"name":"New"})"},
      {Encode(ResumeSpaceRequest{}), "{}"},
      {Encode(StopSpaceRequest{"user"}), R"({"reason":"user"})"},
      {Encode(RunTimeoutRequest{"pause", 0}), R"({"action":"pause"})"},
      {Encode(RunTimeoutRequest{"add", 900}), R"({"action":"add","add_secs":900})"},
      {Encode(CreateRunRequest{.ManifestID = "m", .Task = "fix <it> & ship", .TimeoutSecs = 900}),
       R"({"manifest_id":"m","task":"fix \u003cit\u003e \u0026 ship","timeout_secs":900})"},
      {Encode(CreateInvitationRequest{"admin", ""}), R"({"role":"admin"})"},
      {Encode(StoreCredentialRequest{"gh", "", "token", "s3cret"}),
       R"({"name":"gh","type":"token","value":"s3cret"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The reply mixes the cases a decoder must keep apart: a null time, an absent one, unknown keys at
// the top level and inside the manifest, and nested compute settings. Unknown keys must not make
// decoding fail, so that a newer service can add members.
TEST(SpaceTest, DecodesTheServiceReply) {
  std::string text = R"({
    "id": "6f1c2a9e-1111-4222-8333-944455556666", "org_id": "o1", "user_id": "u1",
    "name": "brave-otter", "slug": "brave-otter", "state": "ready",
    "manifest": {"agents": [{"name": "coder", "future": {"deep": [1, 2]}}], "unknown": true},
    "created_at": "2026-12-14T06:32:29.123Z", "started_at": null,
    "stopped_at": "2026-12-14T07:00:00+01:00", "auto_stop_minutes": 30,
    "last_stop_reason": "user", "provision_count": 2, "auto_resume": true,
    "pending_compute": {"class_id": "c", "node_selector": {"zone": "a"}, "tolerations": [{"key": "k"}]},
    "brand_new_key": {"x": 1}
  })";
  auto s = Decode<Space>(text);
  // The assertion stops the test before the result is dereferenced below; the error is read only
  // when decoding failed.
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->State, "ready");
  // The fraction ".123" is scaled to nanoseconds, 123 * 1,000,000.
  EXPECT_EQ(s->CreatedAt.nanos, 123000000);
  EXPECT_FALSE(s->StartedAt.has_value());
  ASSERT_TRUE(s->StoppedAt.has_value());
  // The "+01:00" offset is kept as 3600 seconds and not folded away into UTC.
  EXPECT_EQ(s->StoppedAt->offset_seconds, 3600);
  EXPECT_EQ(s->LastStopReason, std::optional<std::string>("user"));
  EXPECT_FALSE(s->ArchivedAt.has_value());
  // at() throws if the key is missing, where operator[] would quietly add an empty entry.
  EXPECT_EQ(s->PendingCompute->NodeSelector.at("zone"), "a");
  EXPECT_EQ(s->PendingCompute->Tolerations.at(0).Key, "k");
  // The manifest stays exactly as sent.
  EXPECT_EQ(s->Manifest.text,
            R"({"agents": [{"name": "coder", "future": {"deep": [1, 2]}}], "unknown": true})");

  // An explicit empty object keeps its text "{}".
  auto empty_manifest = Decode<Space>(R"({"id":"x","manifest":{}})");
  ASSERT_TRUE(empty_manifest);
  EXPECT_EQ(empty_manifest->Manifest.text, "{}");
  EXPECT_TRUE(empty_manifest->CreatedAt.IsZero());  // absent non-optional time
}

// Empty ids and zero counts are still written, while unset optional times and the pending compute
// leave no key.
TEST(SpaceTest, EncodesInKeyOrderWithOmissions) {
  Space s;
  s.ID = "id1";
  s.Name = "n";
  s.State = "stopped";
  // The space after the colon is deliberate input: encoding writes the manifest compactly as
  // {"a":1}, although decoding keeps its bytes as sent.
  s.Manifest.text = R"({"a": 1})";
  s.LastStopReason = "user";
  s.CreatedAt = *ParseRFC3339("2026-12-14T06:32:29Z");
  EXPECT_EQ(Encode(s),
            R"({"id":"id1","org_id":"","user_id":"","name":"n","slug":"","state":"stopped",)"
            R"("manifest":{"a":1},"created_at":"2026-12-14T06:32:29Z","auto_stop_minutes":0,)"
            R"("last_stop_reason":"user","provision_count":0,"auto_resume":false,"restart_count":0})");
}

// The State member is read from the key "status", so a body with "state" decodes without error and
// leaves it empty.
TEST(RunTest, StateTravelsAsStatusAndRawMembersKeepTheirBytes) {
  // The sdk:: qualifier is needed because a test body is a member of a class derived from
  // testing::Test, which has its own member named Run that would be found first.
  auto r = Decode<sdk::Run>(R"({"id":"r1","status":"running","output": {"files": [ "a.txt" ], "n": 1.50},
                           "usage":[1,2],"exit_code":0,"timeout_remaining_secs":null})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->State, "running");
  // The inner spaces and the trailing zero of 1.50 would be lost if the value were parsed and
  // written again.
  EXPECT_EQ(r->Output.text, R"({"files": [ "a.txt" ], "n": 1.50})");
  EXPECT_EQ(r->Usage.text, "[1,2]");
  // An exit code of 0 must stay distinct from no exit code, hence the comparison with a filled
  // optional.
  EXPECT_EQ(r->ExitCode, std::optional<int64_t>(0));
  EXPECT_FALSE(r->TimeoutRemainingSecs.has_value());
  auto wrong_key = Decode<sdk::Run>(R"({"state":"running"})");
  ASSERT_TRUE(wrong_key);
  EXPECT_EQ(wrong_key->State, "");
  // Optional members without the omission mark are written as null.
  std::string encoded = Encode(sdk::Run{});
  // Searching for the three keys as one string checks their order and adjacency as well as the
  // nulls.
  EXPECT_NE(encoded.find(R"("timeout_paused_at":null,"timeout_deadline_at":null,"timeout_remaining_secs":null)"),
            std::string::npos)
      << encoded;
  // An empty raw member is left out entirely, unlike the null times above.
  EXPECT_EQ(encoded.find("\"output\":"), std::string::npos);
}

// Each event keeps its own slice of the list text, spaces included. An event without data has an
// empty raw member, and encoding it again leaves the key out.
TEST(RunEventTest, DataStaysRawInsideLists) {
  auto events = DecodeList<RunEvent>(R"([{"kind":"log","seq":1,"data":{"k" : "v"}}, {"kind":"complete","seq":2}])");
  ASSERT_TRUE(events);
  // The size is asserted first because the indexing below is unchecked.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Data.text, R"({"k" : "v"})");
  EXPECT_TRUE((*events)[1].Data.Empty());
  EXPECT_EQ((*events)[1].Seq, 2);
  EXPECT_EQ(Encode((*events)[1]), R"({"kind":"complete","seq":2})");
}

// A missing percentage stays unset, so it can be told from a reported 0; a missing duration has no
// such distinction and reads as 0.
TEST(ProgressEventTest, PercentageIsOptional) {
  auto none = Decode<ProgressEvent>(R"({"step":"volume","status":"running"})");
  EXPECT_FALSE(none->Pct.has_value());
  EXPECT_EQ(none->Ms, 0);
  auto zero = Decode<ProgressEvent>(R"({"step":"volume","status":"running","pct":0,"ms":15})");
  EXPECT_EQ(zero->Pct, std::optional<int64_t>(0));
  EXPECT_EQ(zero->Ms, 15);
}

// The secret key sits at the same level as the ordinary key fields, so one object fills both.
TEST(AccountTest, APIKeyCreationReplyIsFlat) {
  auto k = Decode<CreateAPIKeyResponse>(
      R"({"id":"k1","name":"ci","role":"member","created_at":"2026-01-02T03:04:05Z","key":"tv_secret"})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->ID, "k1");
  EXPECT_EQ(k->Role, "member");
  EXPECT_EQ(k->Key, "tv_secret");
  EXPECT_FALSE(k->LastUsedAt.has_value());
}

// Unknown keys are skipped and null is accepted for any kind of member tried here, but a value of
// the wrong type fails the whole decode, as do a top-level array and truncated text.
TEST(DecodeTest, GoDecodingRules) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"id":"x","unknown":{"deep":[1]}})", true},
      {R"({"id":null,"preferences":null})", true},
      {R"({"id":5})", false},
      {R"({"last_active_org_id":false})", false},
      {R"([])", false},
      {R"({"id":"x")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode<UserInfo>(c.text).has_value(), c.ok) << c.text;
  EXPECT_FALSE(Decode<Space>(R"({"created_at":"yesterday"})"));
  // A fraction is refused for an integer member, not truncated to 1.
  EXPECT_FALSE(Decode<Space>(R"({"auto_stop_minutes":1.5})"));
  EXPECT_FALSE(DecodeList<Space>(R"({"id":"x"})"));
  // A null body counts as an empty list, whereas the single object above is an error.
  EXPECT_TRUE(DecodeList<Space>("null")->empty());
}


TEST(DaemonRecordsTest, KeysOmissionsAndDefaults) {
  EXPECT_EQ(Encode(daemon::Status{"0.7.0", 12, 1, 6820}),
            R"({"version":"0.7.0","uptime_seconds":12,"tracked_sessions":1,"web_port":6820})");
  daemon::SSHConfigStatus empty;
  // Missing file: no unix time, but the zero time as text; empty lists left out.
  EXPECT_EQ(Encode(empty),
            R"({"enabled":false,"managed_file":"","managed_exists":false,"include_present":false,)"
            R"("include_path":"","user_config":"","tarvale_bin":"","key_fingerprint":"","key_path":"",)"
            R"("last_write_time":"0001-01-01T00:00:00Z","entry_count":0,"daemon_running":false,)"
            R"("daemon_reachable":false})");
  // The entries use capitalised keys such as "OrgSlug", unlike the snake_case keys around them.
  // The host name is built from slug and organisation, "web.acme.tarvale", and the organisation
  // part drops out when it is absent, giving "solo.tarvale".
  auto st = Decode<daemon::SSHConfigStatus>(
      R"({"entries":[{"Slug":"web","OrgSlug":"acme","Started":"5m ago"},{"Slug":"solo"}],"last_write_unix":7})");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Entries.size(), 2u);
  EXPECT_EQ(st->Entries[0].Host(), "web.acme.tarvale");
  EXPECT_EQ(st->Entries[1].Host(), "solo.tarvale");
  EXPECT_EQ(st->LastWriteUnix, 7);
  // Settings missing from a body keep their defaults (on).
  auto n = Decode<daemon::NotificationSettings>(R"({"on_error":false})");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->OnReady);
  EXPECT_FALSE(n->OnError);
  EXPECT_TRUE(n->OnTunnelDrop);
  // The initialisers are positional, so reordering the record's members would shift these values.
  // The mapping stays text while the local port is written as a number.
  EXPECT_EQ(Encode(daemon::TunnelRecord{"ab", "s", "forward", "3000", "active", 3000}),
            R"({"id":"ab","space_id":"s","type":"forward","mapping":"3000","status":"active","local_port":3000})");
}

}  // namespace
}  // namespace tarvale::sdk
