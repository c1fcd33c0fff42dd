// What the request handlers share: the state, its mutex, the token signer and
// the simulation clock, plus helpers for authentication and JSON bodies.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/net/http_server.h"
#include "libs/sdk/json.h"
#include "tools/devserver/jwt.h"
#include "tools/devserver/model.h"
#include "tools/devserver/scheduler.h"
#include "tools/devserver/server.h"

namespace tarvale::devserver {

struct Service {
  explicit Service(Options opts);
  ~Service();  // removes data_dir when it was made here

  const Options options;
  TokenSigner signer;
  std::string data_dir;  // one directory per space, made on first connection
  bool own_data_dir = false;
  std::mutex mu;  // guards state, changes, stopping and open_streams
  State state;
  uint64_t changes = 0;  // bumped whenever an event log grows or ends
  bool stopping = false;
  int open_streams = 0;
  // The open gateway WebSockets per space, so that a test can drop them.
  std::multimap<std::string, int> gateway_fds;
  std::condition_variable changed;  // with mu; streams wait on it
  Scheduler scheduler;              // last: its thread uses the members above

  // Wakes the streams; mu held.
  void Changed();
  std::chrono::milliseconds Step() const {
    return std::chrono::milliseconds(options.provision_step_ms);
  }
};

// Who a request comes from, per its access token.
struct Caller {
  std::string user_id;
  std::string org_id;  // the active organisation, may be empty
};

using AuthedHandler = std::function<void(net::HttpRequest&, net::ResponseWriter&, const Caller&)>;

// Checks the bearer access token; mu held. Writes 401 and returns nothing when it fails.
std::optional<Caller> Authenticate(Service& svc, const net::HttpRequest& req,
                                   net::ResponseWriter& w);
// Locks the state, authenticates, and runs h with the lock held.
net::Handler Authed(Service& svc, AuthedHandler h);
// Authed, and the caller must have an active organisation (403 otherwise).
net::Handler InOrg(Service& svc, AuthedHandler h);

// Decodes a JSON request body; writes 400 and returns nothing when it is malformed.
template <typename T>
std::optional<T> DecodeBody(const net::HttpRequest& req, net::ResponseWriter& w) {
  auto v = sdk::Decode<T>(req.body);
  if (!v) {
    net::WriteError(w, 400, "invalid request body: " + v.error().Message());
    return std::nullopt;
  }
  return std::move(*v);
}
std::optional<sdk::Json> ParseBody(const net::HttpRequest& req, net::ResponseWriter& w);

void ReplyJSON(net::ResponseWriter& w, int status, const sdk::Json& body);
template <typename T>
void Reply(net::ResponseWriter& w, int status, const T& record) {
  ReplyJSON(w, status, ToJson(record));
}
template <typename T>
void ReplyList(net::ResponseWriter& w, const std::vector<T>& records) {
  sdk::Json out = sdk::Json::array();
  for (const auto& r : records) out.push_back(ToJson(r));
  ReplyJSON(w, 200, out);
}

// A space that can be reached (ready or running); otherwise writes 409.
bool RequireUp(const SpaceRec& s, net::ResponseWriter& w);

// "ws://host" (or "wss://") for the request's Host header.
std::string WebSocketBase(const Service& svc, const net::HttpRequest& req);
std::string HTTPBase(const Service& svc, const net::HttpRequest& req);

// A fresh access token (and the given refresh token) for user in org; mu held.
sdk::AuthResponse IssueSession(Service& svc, const User& user, const std::string& org_id,
                               const std::string& refresh_token);
std::string IssueRefreshToken(Service& svc, const User& user, const std::string& org_id);

void RegisterAuth(net::Router& r, Service& svc);
void RegisterLoginPage(net::Router& r, Service& svc);
void RegisterOrgs(net::Router& r, Service& svc);
void RegisterSpaces(net::Router& r, Service& svc);
void RegisterRuns(net::Router& r, Service& svc);
void RegisterDeputies(net::Router& r, Service& svc);
void RegisterCatalogue(net::Router& r, Service& svc);
void RegisterControl(net::Router& r, Service& svc);
void RegisterGateway(net::Router& r, Service& svc);
void RegisterDownloads(net::Router& r, Service& svc);
// Ends every open gateway connection of the space (a test's dropped network).
void DropGatewayConnections(Service& svc, const std::string& space_id);

// Adds a fixture's records to the state; mu held.
Result<void> LoadFixture(Service& svc, const std::string& json_text);

}  // namespace tarvale::devserver
