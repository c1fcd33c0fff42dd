// The development server in this process on a loopback port, and the whole
// command tree run on a TestContext against it: command tests without a child
// process and without touching the process's streams.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/cli/cmd/tarvale/root.h"
#include "libs/base/atomic_file.h"
#include "libs/cli/command.h"
#include "libs/net/http_server.h"
#include "libs/sdk/account.h"
#include "libs/sdk/json.h"
#include "tests/cli_app/test_context.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/devserver/server.h"

namespace tarvale::testing {

// Calls the development server directly and returns the reply body.
inline std::string CallDevServer(devserver::DevServer& dev, const std::string& method, const std::string& path,
                                 const std::string& body = "") {
  net::HttpRequest req;
  req.method = method;
  req.path = path;
  req.body = body;
  struct Capture : net::ResponseWriter {
    std::string body;
    void SetStatus(int) override {}
    void SetHeader(std::string, std::string) override {}
    void Write(std::string_view d) override { body += d; }
    bool Stream(std::string_view) override { return false; }
  } w;
  dev.Serve(req, w);
  return w.body;
}

class InProcessService {
 public:
  explicit InProcessService(devserver::Options options = {.control = true, .provision_step_ms = 20}) : dev_(options) {
    auto fixture = ReadFile(TARVALE_DEMO_FIXTURE);
    EXPECT_TRUE(fixture && dev_.LoadFixture(*fixture));
    EXPECT_TRUE(http_.Start());
  }
  ~InProcessService() { dev_.Shutdown(); }

  std::string URL() const { return http_.URL(); }

  std::string Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return CallDevServer(dev_, method, path, body);
  }

  // Puts a session of the user into the context's configuration.
  void LoginAs(TestContext& t, const std::string& email) {
    auto session = nlohmann::json::parse(Call("POST", "/_dev/session", R"({"email":")" + email + R"("})"));
    t.cfg.APIURL = URL();
    t.cfg.Token = session["token"];
    t.cfg.RefreshToken = session["refresh_token"];
    auto user = sdk::Decode<sdk::UserInfo>(session["user"].dump());
    ASSERT_TRUE(user);
    t.cfg.User = *user;
  }

 private:
  devserver::DevServer dev_;
  net::HttpServer http_{{}, [this](net::HttpRequest& req, net::ResponseWriter& w) { dev_.Serve(req, w); }};
};

// The command line run through the whole tree; out and err collect per run.
inline Result<void> RunCommand(TestContext& t, const std::vector<std::string>& args) {
  t.out.str("");
  t.err.str("");
  auto root = app::NewRootCmd(t.ctx, "0.7.0");
  return cli::Execute(*root, args);
}

}  // namespace tarvale::testing
