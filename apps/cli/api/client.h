// The client of the service's JSON API: bearer token, one expected status per
// operation, the service's own error texts, and a one-time replay after 401.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "libs/base/error.h"
#include "libs/sdk/account.h"
#include "libs/sdk/json.h"

namespace tarvale::api {

extern const Error ErrNoServer;
extern const Error ErrSessionExpired;

// Returns a fresh access token, or an error when none can be had.
using ReauthFunc = std::function<Result<std::string>()>;

struct Request {
  std::string method;
  std::string url;
  std::string body;
  bool has_body = false;
  std::string content_type;
  std::string authorization;  // full header value, empty = none
  bool no_retry = false;      // set by withoutRetry: a 401 is never replayed
};

struct Reply {
  long status = 0;
  std::string body;
};

class Transport;

class Client {
 public:
  Client(std::string base_url, std::string token, bool insecure);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetReauth(ReauthFunc hook);
  const std::string& BaseURL() const { return baseURL; }
  std::string AccessToken() const { return accessToken(); }

  // Operations.
  Result<sdk::AuthResponse> Refresh(const std::string& refresh_token);
  Result<std::string> ServerVersion();
  Result<int64_t> ServerAPIVersion();

  // Request builders: each returns the reply body when the status matched.
  Result<std::string> get(const std::string& path);
  Result<std::string> post(const std::string& path, const sdk::Json& in);
  Result<std::string> postStatus(const std::string& path, const sdk::Json* in, long status);
  Result<std::string> patch(const std::string& path, const sdk::Json& in);
  Result<void> patchNoBody(const std::string& path, const sdk::Json& in);
  Result<void> del(const std::string& path, long status);

  // Decodes a reply body into T; an empty body leaves T empty.
  template <typename T>
  static Result<T> decodeReply(const std::string& body);

  Request newRequest(const std::string& method, const std::string& path) const;
  Result<std::string> doRequest(Request req, long expected);
  Result<Reply> send(const Request& req);

 private:
  std::string accessToken() const;
  void setAccessToken(const std::string& token);
  ReauthFunc reauthHook() const;
  void setHeaders(Request& req) const;
  Result<std::string> refreshToken(const std::string& stale, const ReauthFunc& hook);
  Result<Reply> retryReauthed(const Request& req, const ReauthFunc& hook);

  std::string baseURL;
  mutable std::shared_mutex mu;  // guards token and reauth
  std::mutex reauthMu;           // one re-authentication at a time
  std::string token;
  ReauthFunc reauth;
  std::unique_ptr<Transport> httpClient;  // 30-second limit per exchange
};

Request withoutRetry(Request req);
bool retryAllowed(const Request& req);

template <typename T>
Result<T> Client::decodeReply(const std::string& body) {
  if (body.empty()) return T{};
  auto out = sdk::Decode<T>(body);
  if (!out) return Fail(Errorf("decode response: {}", out.error()));
  return out;
}

}  // namespace tarvale::api
