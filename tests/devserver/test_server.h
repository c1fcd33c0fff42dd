// A development server on a loopback port, seeded with the demo fixture.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "libs/net/http_server.h"
#include "tests/devserver/http_client.h"
#include "tools/devserver/server.h"

namespace tarvale::devserver::testing {

// Ids from tools/devserver/fixtures/demo.json.
inline const std::string kAcme = "7d0c8a52-3f4e-4c1b-9a6d-2e8f10b3c501";
inline const std::string kBensLab = "c2b7e1d4-5a68-4f93-8e21-6d4c0f9a7b12";
inline const std::string kAda = "0f6a3c2e-8b1d-4d7a-b5e9-41c2a7d0e913";
inline const std::string kBen = "5e9b7d14-2c3a-4f86-a0d1-9b8e6c4f2a37";
// The manifest that CreateSpace uses. The run tests name it by its slug, claude-code, and expect
// this ID back.
inline const std::string kClaudeCode = "a1f3c5e7-0b2d-4f69-8a1c-3e5b7d9f1a20";

// GoogleTest builds a new object for each test, so every test has its own server, port and data,
// and nothing set by Scenario carries over to the next.
class DevServerTest : public ::testing::Test {
 protected:
  // Short steps let a stream reach its end within a fraction of a second.
  void SetUp() override { Start(20); }
  void TearDown() override { Stop(); }

  // Call Stop first if a server is running: the assignment to dev_ destroys the old DevServer,
  // which the old HTTP server would still be calling.
  void Start(int64_t step_ms) {
    options_.control = true;
    options_.provision_step_ms = step_ms;
    dev_ = std::make_unique<DevServer>(options_);
    // The data is loaded before the listener starts, so no request can meet an empty server.
    auto fixture = ReadFile(TARVALE_DEMO_FIXTURE);
    ASSERT_TRUE(fixture);
    auto loaded = dev_->LoadFixture(*fixture);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    // The handler looks up dev_ through this object on each request, so dev_ must stay in place
    // for as long as http_ exists.
    http_ = std::make_unique<net::HttpServer>(
        net::ServerOptions{},
        [this](net::HttpRequest& req, net::ResponseWriter& w) { dev_->Serve(req, w); });
    ASSERT_TRUE(http_->Start());
    // Comes last because the port is known only once the server has started.
    client_ = std::make_unique<HttpClient>(http_->Port());
  }
  // Does nothing when no server is up, so TearDown can follow a Start that failed early.
  void Stop() {
    if (dev_) dev_->Shutdown();  // as the executable does on a signal
    http_.reset();               // before the DevServer: its handlers use it
    dev_.reset();
  }

  std::string Login(const std::string& email, const std::string& password) {
    auto r = Do("POST", "/api/auth/login",
                nlohmann::json{{"email", email}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // A reply without a token gives an empty string; the status check above has then usually
    // reported the cause.
    return r.Json().value("token", "");
  }
  std::string Ada() { return Login("ada@example.com", "correct-horse"); }
  std::string Ben() { return Login("ben@example.com", "battery-staple"); }

  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& token = "") {
    return client_->Do(method, target, body, token);
  }
  void Scenario(const nlohmann::json& scenario) {
    auto r = Do("POST", "/_dev/scenario", scenario.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Creates a space from the demo's shared manifest; returns its record.
  nlohmann::json CreateSpace(const std::string& token,
                             const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json body = {{"name", ""}, {"manifest_id", kClaudeCode}};
    // Keys in extra replace those set above, and new ones such as from_volume are added.
    body.update(extra);
    auto r = Do("POST", "/api/spaces", body.dump(), token);
    EXPECT_EQ(r.status, 202) << r.body;
    return r.Json();
  }
  StreamResult SpaceEvents(const std::string& id, const std::string& token) {
    return client_->Stream("/api/spaces/" + id + "/events", token);
  }

  Options options_;  // set before Start
  // Members are destroyed in reverse order, so even without Stop the client and the HTTP server go
  // before the DevServer they depend on.
  std::unique_ptr<DevServer> dev_;
  std::unique_ptr<net::HttpServer> http_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace tarvale::devserver::testing
