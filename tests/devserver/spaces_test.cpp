// Spaces: provisioning progress, failure, stop, resume and fork.
#include <gmock/gmock.h>

#include "libs/base/atomic_file.h"
#include "libs/sdk/space.h"
#include "tools/devserver/sandbox.h"
#include "tests/devserver/test_server.h"

namespace tarvale::devserver::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Payloads that do not parse are reported and skipped. Tests that index into the result rely on
// every payload having parsed.
std::vector<sdk::ProgressEvent> Decode(const StreamResult& s) {
  std::vector<sdk::ProgressEvent> out;
  for (const auto& p : s.payloads) {
    auto ev = sdk::Decode<sdk::ProgressEvent>(p);
    EXPECT_TRUE(ev) << p;
    if (ev) out.push_back(*ev);
  }
  return out;
}

// Joins step and status into one string, such as "volume/running", so that a whole sequence can be
// compared in one matcher and a failure prints it readably.
std::vector<std::string> Steps(const std::vector<sdk::ProgressEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.Step + "/" + e.Status);
  return out;
}

// Provisioning runs in the background after a request has returned. The tests follow it through
// the event stream, which the server closes at the end, and read the record afterwards; no test
// sleeps or polls.
class SpacesTest : public DevServerTest {
 protected:
  void SetUp() override {
    DevServerTest::SetUp();
    ada_ = Ada();
  }
  // The status is not checked, so for an unknown space this returns the body of the error reply.
  json Get(const std::string& id) { return Do("GET", "/api/spaces/" + id, "", ada_).Json(); }
  // Streams the progress and checks that it ended in the ready step.
  void AwaitReady(const std::string& id) {
    // Reading the stream to its end is also the wait: once this returns, the space has finished
    // provisioning. A failed assertion leaves only this helper, and the calling test goes on.
    auto evs = Decode(SpaceEvents(id, ada_));
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().Step + "/" + evs.back().Status, "space:ready/ready");
  }
  std::string ada_;
};

TEST_F(SpacesTest, CreatedSpaceStreamsItsProgressUntilReady) {
  auto space = CreateSpace(ada_);
  std::string id = space["id"];
  // The create request answers before the work is done, so the record still says provisioning.
  EXPECT_EQ(space["state"], "provisioning");
  EXPECT_EQ(space["org_id"], kAcme);
  // CreateSpace sends an empty name and the server makes one up, of the form "calm-otter-42". It
  // is already fit for a slug, so both fields are equal.
  EXPECT_THAT(space["name"].get<std::string>(), MatchesRegex("[a-z]+-[a-z]+-[0-9]+"));
  EXPECT_EQ(space["slug"], space["name"]);

  auto stream = SpaceEvents(id, ada_);
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.content_type, "text/event-stream");
  EXPECT_TRUE(stream.closed_by_server);
  auto evs = Decode(stream);
  // The order is part of the contract. The image step ends in a warning and provisioning still
  // goes on to start the pod, so a warning must not be taken for a failure.
  EXPECT_THAT(Steps(evs), ElementsAre("schedule/running", "volume/running", "image/warning",
                                      "pod:start/running", "agent/running", "space:ready/ready"));
  EXPECT_FALSE(evs[2].Error.empty());  // the warning says why
  // The indexes follow the list above: 1 is the volume step, 5 the ready step. The percentage is
  // optional, and the last step leaves it out.
  EXPECT_EQ(evs[1].Pct, 25);
  EXPECT_FALSE(evs[5].Pct);
  EXPECT_GT(evs[5].Ms, 0);

  auto got = Get(id);
  EXPECT_EQ(got["state"], "ready");
  EXPECT_TRUE(got.contains("started_at"));
  // A stream opened after the end replays the steps and ends.
  EXPECT_EQ(SpaceEvents(id, ada_).payloads, stream.payloads);

  auto conn = Do("GET", "/api/spaces/" + id + "/connect", "", ada_).Json();
  // The port is picked when the listener starts, so the expected address is built from the port
  // really in use.
  EXPECT_EQ(conn["ws_url"], "ws://127.0.0.1:" + std::to_string(http_->Port()) + "/gateway/" + id);
  // The token differs from call to call, so only a minimum length is checked.
  EXPECT_GE(conn["token"].get<std::string>().size(), 32u);
  EXPECT_TRUE(ParseRFC3339(conn["expires_at"].get<std::string>()));

  auto list = Do("GET", "/api/spaces", "", ada_).Json();
  // Two seeded spaces and the new one make three, and new spaces go to the end, hence index 2.
  ASSERT_EQ(list.size(), 3u);  // the two seeded ones come first
  EXPECT_EQ(list[2]["id"], id);
  // Another organisation sees none of it.
  EXPECT_EQ(Do("GET", "/api/spaces/" + id, "", Ben()).status, 404);
}

TEST_F(SpacesTest, FailedProvisioningEndsInErrorAndResumeRecovers) {
  // Has to be set before the space is created, because creating it starts the provisioning that is
  // to fail.
  Scenario({{"fail_next_provision", true}});
  std::string id = CreateSpace(ada_)["id"];
  auto evs = Decode(SpaceEvents(id, ada_));
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Status, "failed");
  EXPECT_FALSE(evs.back().Error.empty());
  // Looks at every event, not just the last: ready must not be announced and then taken back.
  for (const auto& e : evs) EXPECT_NE(e.Step, "space:ready");
  auto got = Get(id);
  EXPECT_EQ(got["state"], "error");
  // The record keeps the same text as the closing event, so a client that missed the stream can
  // still show the reason.
  EXPECT_EQ(got["last_error"], evs.back().Error);

  // The scenario fails one provisioning only.
  EXPECT_EQ(Do("POST", "/api/spaces/" + id + "/resume", "{}", ada_).status, 202);
  // The stream of a resumed space must run on to the new outcome and not stop at the earlier
  // failure.
  AwaitReady(id);
  EXPECT_EQ(Get(id)["state"], "ready");
  // Success removes the key altogether; it does not stay behind as an empty string.
  EXPECT_FALSE(Get(id).contains("last_error"));
}

TEST_F(SpacesTest, DropStreamAfterCutsOneStreamShort) {
  Scenario({{"drop_stream_after", 2}});
  std::string id = CreateSpace(ada_)["id"];
  // To the client a cut looks like a normal end, since the server closes the connection in both
  // cases. Only the last event tells them apart: here it is volume/running, not a ready or failed
  // step.
  auto cut = SpaceEvents(id, ada_);
  EXPECT_TRUE(cut.closed_by_server);
  EXPECT_THAT(Steps(Decode(cut)), ElementsAre("schedule/running", "volume/running"));
  AwaitReady(id);  // the next stream runs to the end
}

TEST_F(SpacesTest, StopResumeUploadAndFork) {
  std::string id = CreateSpace(ada_)["id"];
  AwaitReady(id);
  const std::string base = "/api/spaces/" + id;

  // The path is where the space's shell finds the file: its home inside the
  // sandbox, the space's directory on this host without one.
  auto named = Do("POST", base + "/attachments?filename=a+b.txt", "hello, space", ada_);
  ASSERT_EQ(named.status, 200) << named.body;
  std::string path = named.Json()["path"];
  if (SandboxAvailable()) {
    // The plus sign in the query stands for a space, so a+b.txt is stored as "a b.txt".
    EXPECT_EQ(path, "/home/agent/shared/a b.txt");
  } else {
    EXPECT_THAT(path, MatchesRegex(".*/" + id + "/shared/a b\\.txt"));
    // Without a sandbox the path is one on this host, so the contents can be read back. A missing
    // file becomes an empty string and fails the comparison.
    EXPECT_EQ(ReadFile(path).value_or(""), "hello, space");
  }
  // Without a filename the server makes one from eight hex digits. The body starts like a PNG
  // image, and the name ends in .png.
  auto pasted = Do("POST", base + "/attachments", "\x89PNG...", ada_);
  EXPECT_THAT(pasted.Json()["path"].get<std::string>(), MatchesRegex(".*/shared/image-[0-9a-f]{8}\\.png"));
  json seed;
  // The call to json::array keeps the outer level a list; the inner braces form its single object.
  seed["ports"][id] = json::array({{{"port", 8080}, {"process", "python3"}, {"scheme", "http"}}});
  Scenario(seed);
  auto ports = Do("GET", base + "/ports", "", ada_).Json();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0]["port"], 8080);

  ASSERT_EQ(Do("POST", base + "/stop", R"({"reason":"user"})", ada_).status, 200);
  // Kept for later as well: the fork below takes the volume ID from this record.
  auto stopped = Get(id);
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["last_stop_reason"], "user");
  // A stopped space refuses another stop, a connection and a port listing alike, each with a
  // conflict rather than not found.
  EXPECT_EQ(Do("POST", base + "/stop", R"({"reason":"user"})", ada_).status, 409);
  EXPECT_EQ(Do("GET", base + "/connect", "", ada_).status, 409);
  EXPECT_EQ(Do("GET", base + "/ports", "", ada_).status, 409);

  auto resumed = Do("POST", base + "/resume", "{}", ada_);
  ASSERT_EQ(resumed.status, 202);
  EXPECT_EQ(resumed.Json()["state"], "provisioning");
  AwaitReady(id);
  // Creation counts as the first provisioning and the resume as the second.
  EXPECT_EQ(Get(id)["provision_count"], 2);
  EXPECT_EQ(Do("POST", base + "/resume", "{}", ada_).status, 409);  // already up

  // A fork starts from a copy of the source's volume.
  std::string volume = stopped["space_volume_id"];
  auto fork = CreateSpace(ada_, {{"from_volume", volume}});
  std::string fork_id = fork["id"];
  // The copy has an ID of its own, so the fork does not share the volume with its source.
  EXPECT_NE(fork["space_volume_id"], volume);
  auto evs = Decode(SpaceEvents(fork_id, ada_));
  ASSERT_GE(evs.size(), 2u);
  // Index 1 is the volume step. Its detail shows the first eight characters of the source volume,
  // so 1234abcd-... would appear as 1234abcd.
  EXPECT_EQ(evs[1].Detail, "cloning volume " + volume.substr(0, 8));
  auto files = [&](const std::string& space) {
    return Do("GET", "/_dev/spaces/" + space + "/files").Json();
  };
  EXPECT_EQ(files(fork_id), files(id));
  // Two for the two attachments uploaded above. Without this the comparison before it would also
  // pass with two empty lists.
  EXPECT_EQ(files(fork_id).size(), 2u);
  auto unknown =
      Do("POST", "/api/spaces",
         json{{"name", ""}, {"manifest_id", kClaudeCode}, {"from_volume", "nope"}}.dump(), ada_);
  // Sent without CreateSpace, which expects a 202; a volume that does not exist is refused before
  // any space is accepted.
  EXPECT_EQ(unknown.status, 404);
}

}  // namespace
}  // namespace tarvale::devserver::testing
