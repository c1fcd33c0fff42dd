// The development stand-in for the hosted service: in-memory state behind the
// same HTTP API the client speaks, plus controls that tests use to reach
// failure paths.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/net/http_server.h"
#include "tools/devserver/jwt.h"

namespace tarvale::devserver {

struct DevUser {
  std::string id, email, name, password, org_id, role;
};

struct DevOrg {
  std::string id, slug, name, plan;
};

struct DevMembership {
  std::string user_id, org_id, role;
};

struct RequestRecord {
  std::string method, path;
  bool authorized = false;
};

struct Options {
  std::string version = "dev";
  int64_t server_api = 1;
  int64_t token_ttl_seconds = 3600;
  bool control = false;  // serve the /_dev/ test controls
};

class DevServer {
 public:
  explicit DevServer(Options options);
  Result<void> LoadFixture(const std::string& json_text);
  // The request handler to give to net::HttpServer.
  void Serve(net::HttpRequest& req, net::ResponseWriter& w);

 private:
  void Route();
  std::string AuthResponseJSON(const DevUser& user, const std::string& refresh_token);
  std::string IssueRefreshToken(const DevUser& user);
  const DevUser* UserByID(const std::string& id) const;
  int64_t Now() const;

  // Test controls.
  void HandleScenario(net::HttpRequest& req, net::ResponseWriter& w);
  void HandleSession(net::HttpRequest& req, net::ResponseWriter& w);
  void HandleRequests(net::HttpRequest& req, net::ResponseWriter& w);

  // API.
  void HandleVersion(net::HttpRequest& req, net::ResponseWriter& w);
  void HandleRefresh(net::HttpRequest& req, net::ResponseWriter& w);

  Options options_;
  TokenSigner signer_;
  net::Router router_;

  std::mutex mu_;  // guards everything below
  std::vector<DevUser> users_;
  std::vector<DevOrg> orgs_;
  std::vector<DevMembership> memberships_;
  std::map<std::string, int> status_overrides_;  // "METHOD /path" -> status
  std::vector<RequestRecord> requests_;
};

}  // namespace tarvale::devserver
