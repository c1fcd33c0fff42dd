#include "tools/devserver/server.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "libs/base/rfc3339.h"
#include "libs/base/strings.h"

namespace tarvale::devserver {

using nlohmann::json;

DevServer::DevServer(Options options) : options_(std::move(options)) { Route(); }

int64_t DevServer::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<void> DevServer::LoadFixture(const std::string& text) {
  try {
    auto j = json::parse(text);
    std::lock_guard lock(mu_);
    for (const auto& u : j.value("users", json::array())) {
      users_.push_back({u.at("id"), u.at("email"), u.value("name", ""), u.value("password", ""),
                        u.value("org_id", ""), u.value("role", "")});
    }
    for (const auto& o : j.value("orgs", json::array())) {
      orgs_.push_back({o.at("id"), o.value("slug", ""), o.value("name", ""), o.value("plan", "free")});
    }
    for (const auto& m : j.value("memberships", json::array())) {
      memberships_.push_back({m.at("user_id"), m.at("org_id"), m.value("role", "member")});
    }
    return {};
  } catch (const std::exception& e) {
    return Fail(Errorf("fixture: {}", e.what()));
  }
}

void DevServer::Route() {
  auto bind = [this](void (DevServer::*fn)(net::HttpRequest&, net::ResponseWriter&)) {
    return [this, fn](net::HttpRequest& req, net::ResponseWriter& w) { (this->*fn)(req, w); };
  };
  router_.Handle("GET", "/api/version", bind(&DevServer::HandleVersion));
  router_.Handle("POST", "/api/auth/refresh", bind(&DevServer::HandleRefresh));
  if (options_.control) {
    router_.Handle("POST", "/_dev/scenario", bind(&DevServer::HandleScenario));
    router_.Handle("POST", "/_dev/session", bind(&DevServer::HandleSession));
    router_.Handle("GET", "/_dev/requests", bind(&DevServer::HandleRequests));
  }
}

void DevServer::Serve(net::HttpRequest& req, net::ResponseWriter& w) {
  bool control = HasPrefix(req.path, "/_dev/");
  if (!control) {
    std::lock_guard lock(mu_);
    requests_.push_back({req.method, req.path, !req.Header("Authorization").empty()});
    auto it = status_overrides_.find(req.method + " " + req.path);
    if (it != status_overrides_.end()) {
      net::WriteError(w, it->second, "scenario: forced status " + std::to_string(it->second));
      return;
    }
  }
  router_(req, w);
}

const DevUser* DevServer::UserByID(const std::string& id) const {
  for (const auto& u : users_) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

std::string DevServer::IssueRefreshToken(const DevUser& user) {
  int64_t now = Now();
  return signer_.Sign({user.id, "refresh", user.org_id, now, now + 30 * 24 * 3600});
}

std::string DevServer::AuthResponseJSON(const DevUser& user, const std::string& refresh_token) {
  int64_t now = Now();
  int64_t exp = now + options_.token_ttl_seconds;
  Time expiry;
  expiry.unix_seconds = exp;
  json user_json = {{"id", user.id}, {"email", user.email}, {"name", user.name}, {"org_id", user.org_id}};
  if (!user.role.empty()) user_json["role"] = user.role;
  user_json["preferences"] = json::object();
  json reply = {{"token", signer_.Sign({user.id, "access", user.org_id, now, exp})},
                {"expires_at", FormatRFC3339Nano(expiry)},
                {"user", user_json}};
  if (!refresh_token.empty()) reply["refresh_token"] = refresh_token;
  return reply.dump();
}

void DevServer::HandleVersion(net::HttpRequest&, net::ResponseWriter& w) {
  json reply = {{"version", options_.version}};
  if (options_.server_api > 0) reply["serverApi"] = options_.server_api;
  net::WriteJSON(w, 200, reply.dump());
}

void DevServer::HandleRefresh(net::HttpRequest& req, net::ResponseWriter& w) {
  std::string auth = req.Header("Authorization");
  if (!HasPrefix(auth, "Bearer ")) return net::WriteError(w, 401, "missing refresh token");
  auto claims = signer_.Verify(auth.substr(7), "refresh", Now());
  if (!claims) return net::WriteError(w, 401, "invalid refresh token");
  std::lock_guard lock(mu_);
  const DevUser* user = UserByID(claims->sub);
  if (!user) return net::WriteError(w, 401, "invalid refresh token");
  net::WriteJSON(w, 200, AuthResponseJSON(*user, auth.substr(7)));
}

// {"status": {"GET /api/version": 503}, "token_ttl_seconds": 30, "reset": true}
void DevServer::HandleScenario(net::HttpRequest& req, net::ResponseWriter& w) {
  try {
    auto j = json::parse(req.body);
    std::lock_guard lock(mu_);
    if (j.value("reset", false)) {
      status_overrides_.clear();
      requests_.clear();
    }
    for (const auto& [key, status] : j.value("status", json::object()).items()) {
      if (status.get<int>() == 0) {
        status_overrides_.erase(key);
      } else {
        status_overrides_[key] = status.get<int>();
      }
    }
    if (j.contains("token_ttl_seconds")) options_.token_ttl_seconds = j["token_ttl_seconds"].get<int64_t>();
  } catch (const std::exception& e) {
    return net::WriteError(w, 400, e.what());
  }
  net::WriteJSON(w, 200, "{}");
}

// Signs a user in without a password, so tests can start from a logged-in state.
void DevServer::HandleSession(net::HttpRequest& req, net::ResponseWriter& w) {
  std::string email;
  try {
    email = json::parse(req.body).at("email").get<std::string>();
  } catch (const std::exception& e) {
    return net::WriteError(w, 400, e.what());
  }
  std::lock_guard lock(mu_);
  for (const auto& u : users_) {
    if (u.email == email) return net::WriteJSON(w, 200, AuthResponseJSON(u, IssueRefreshToken(u)));
  }
  net::WriteError(w, 404, "user not found");
}

void DevServer::HandleRequests(net::HttpRequest&, net::ResponseWriter& w) {
  json list = json::array();
  std::lock_guard lock(mu_);
  for (const auto& r : requests_) {
    list.push_back({{"method", r.method}, {"path", r.path}, {"authorized", r.authorized}});
  }
  net::WriteJSON(w, 200, list.dump());
}

}  // namespace tarvale::devserver
