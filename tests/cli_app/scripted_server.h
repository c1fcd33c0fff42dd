// A loopback HTTP server whose behaviour each test scripts; it records what it saw.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "libs/net/http_server.h"

namespace tarvale::testing {

// Runs a test's script for each request on a real loopback server, after copying the request into
// a list. The lock is released before the script starts, so a long stream does not hold up Seen or
// another request. The server is declared last because its handler uses the other members: it
// starts after them and is destroyed before them.
class ScriptedServer {
 public:
  using Script = std::function<void(net::HttpRequest&, net::ResponseWriter&)>;
  explicit ScriptedServer(Script script, net::ServerOptions opts = {})
      : script_(std::move(script)),
        server_(std::move(opts), [this](net::HttpRequest& req, net::ResponseWriter& w) {
          {
            std::lock_guard lock(mu_);
            seen_.push_back(req);
          }
          script_(req, w);
        }) {
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed
    // start is recorded and the test goes on.
    EXPECT_TRUE(server_.Start());
  }
  std::string URL() const { return server_.URL(); }
  std::vector<net::HttpRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Script script_;
  std::mutex mu_;  // guards seen_
  std::vector<net::HttpRequest> seen_;
  net::HttpServer server_;
};

}  // namespace tarvale::testing
