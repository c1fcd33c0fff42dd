// Bad requests, unknown paths, and peers that leave in the middle of a stream.
#include <chrono>
#include <thread>

#include "tests/devserver/test_server.h"

namespace tarvale::devserver::testing {
namespace {

class RobustnessTest : public DevServerTest {
 protected:
  int OpenStreams() { return Do("GET", "/_dev/streams").Json()["open"]; }
};

TEST_F(RobustnessTest, MalformedBodiesAndUnknownPaths) {
  std::string ada = Ada();
  struct Case {
    std::string method, path, body;
    int want;
  } cases[] = {
      {"POST", "/api/auth/login", "{\"email\":", 400},
      {"POST", "/api/spaces", "not json", 400},
      {"POST", "/api/runs", R"({"manifest_id":"claude-code","task":5})", 400},  // wrong type
      {"PATCH", "/api/orgs/" + kAcme + "/members/" + kBen, "{", 400},
      {"POST", "/api/deputies/pr-sweeper/runs", "[1,2]", 400},
      {"POST", "/api/spaces/3b5d7f91-a2c4-4e6f-8a0b-c1d3e5f7a9b2/stop", "{", 400},
      {"POST", "/_dev/scenario", R"({"fail_next_provision":"yes"})", 400},
      {"POST", "/_dev/scenario", R"({"gateway_delay_ms":-20})", 400},
      {"GET", "/api/nothing-here", "", 404},
      {"GET", "/api/spaces/00000000-0000-4000-8000-000000000000", "", 404},
      {"DELETE", "/api/spaces", "", 405},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.path, c.body, ada);
    EXPECT_EQ(r.status, c.want) << c.method << " " << c.path << " " << c.body;
    EXPECT_TRUE(r.Json()["error"].is_string()) << r.body;
  }
  // Nothing changed: the bad scenario left provisioning alone.
  std::string id = CreateSpace(ada)["id"];
  EXPECT_EQ(SpaceEvents(id, ada).payloads.size(), 6u);
}

TEST_F(RobustnessTest, PeersLeavingMidStreamEndTheirStreams) {
  Stop();
  Start(60'000);  // nothing new for a minute: only the peer's leaving can end a stream
  std::string ada = Ada();
  std::string id = CreateSpace(ada)["id"];

  auto gone = client_->Stream("/api/spaces/" + id + "/events", ada, 0);
  EXPECT_EQ(gone.status, 200);
  // A generous bound against a hang, not a measure of speed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (OpenStreams() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(OpenStreams(), 0);

  // A stream still being read when the server goes down ends, and so does the server.
  StreamResult open;
  std::jthread reader([&] { open = client_->Stream("/api/spaces/" + id + "/events", ada); });
  while (OpenStreams() == 0 &&
         std::chrono::steady_clock::now() < deadline + std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  reader.join();
  EXPECT_TRUE(open.closed_by_server);
  EXPECT_TRUE(open.payloads.empty());
}

}  // namespace
}  // namespace tarvale::devserver::testing
