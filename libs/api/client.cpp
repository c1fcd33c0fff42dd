/*
 * Sends requests to the service's JSON API and turns replies into a body or an error. The verb
 * helpers build a request with the current token and pass it to doRequest, which sends it,
 * compares the status with the one the operation expects and has the Wording object phrase
 * failures. A 401 takes a detour: the reauth hook supplies a new token and the request is replayed
 * once. Token and hook are shared between threads under mu, while reauthMu serialises the
 * renewals.
 */
#include "libs/api/client.h"

#include <nlohmann/json.hpp>

#include "libs/api/transport.h"
#include "libs/net/url.h"
#include "libs/base/strings.h"
#include "libs/sdk/codec.h"

namespace tarvale::api {

const Error ErrNoServer = Error::Sentinel("no server configured");
const Error ErrSessionExpired = Error::Sentinel("session expired");

namespace {

// The decoded path of a URL, as error texts show it.
std::string URLPath(const std::string& url) {
  auto parsed = net::ParseURL(url);
  return parsed ? parsed->path : "";
}

struct APIError {
  std::string Error;
};

struct VersionReply {
  std::string version;
};

struct APIVersionReply {
  int64_t serverApi = 0;
};

}  // namespace
}  // namespace tarvale::api

namespace tarvale::sdk::codec {
// A template can be specialised only from its own or an enclosing namespace, so tarvale::api is
// closed before this point and reopened after it.
template <>
struct Schema<api::APIError> {
  static constexpr auto fields = std::make_tuple(Field{"error", &api::APIError::Error});
};
template <>
struct Schema<api::VersionReply> {
  static constexpr auto fields = std::make_tuple(Field{"version", &api::VersionReply::version});
};
template <>
struct Schema<api::APIVersionReply> {
  static constexpr auto fields = std::make_tuple(Field{"serverApi", &api::APIVersionReply::serverApi});
};
}  // namespace tarvale::sdk::codec

namespace tarvale::api {
namespace {

TARVALE_SDK_CODEC(APIError)
TARVALE_SDK_CODEC(VersionReply)
TARVALE_SDK_CODEC(APIVersionReply)

}  // namespace

Request withoutRetry(Request req) {
  req.no_retry = true;
  return req;
}

bool retryAllowed(const Request& req) { return !req.no_retry; }

Error Wording::Exchange(const Request& req, std::string_view, const Error& cause) const {
  return Errorf("request {} {}: {}", req.method, URLPath(req.url), cause);
}

Error Wording::Status(const Request& req, std::string_view, const Reply& reply) const {
  // The service's own message wins when the body decodes and its error is not empty. Otherwise the
  // text is built from the exchange, such as "unexpected status 500 from GET /api/version".
  auto api_err = sdk::Decode<APIError>(reply.body);
  if (api_err && !api_err->Error.empty()) return Error(ShortenPeerText(api_err->Error));
  return Errorf("unexpected status {} from {} {}", reply.status, req.method, URLPath(req.url));
}

Error Wording::Decode(const Request&, std::string_view, const Error& cause) const {
  return Errorf("decode response: {}", cause);
}

Client::Client(std::string base_url, std::string token, bool insecure, ClientOptions options)
    : accept(std::move(options.accept)),
      wording(options.wording ? std::move(options.wording) : std::make_shared<Wording>()),
      errNoServer(ErrNoServer),
      errSessionExpired(ErrSessionExpired),
      token(std::move(token)),
      httpClient(std::make_unique<Transport>(insecure, options.timeout)),
      sseClient(std::make_unique<Transport>(insecure, std::chrono::milliseconds(0))) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  baseURL = std::move(base_url);
}

// Defined here, where Transport is a complete type, as the unique_ptr members need to delete it.
Client::~Client() = default;

void Client::SetReauth(ReauthFunc hook) {
  std::unique_lock lock(mu);
  reauth = std::move(hook);
}

// Takes no lock, so call it before other threads use the client. Both texts derive from the global
// sentinels, so a second call does not build on the first.
void Client::SetSentinelTexts(std::string no_server, std::string session_expired) {
  errNoServer = ErrNoServer.Retext(std::move(no_server));
  errSessionExpired = ErrSessionExpired.Retext(std::move(session_expired));
}

std::string Client::accessToken() const {
  std::shared_lock lock(mu);
  return token;
}

void Client::setAccessToken(const std::string& t) {
  std::unique_lock lock(mu);
  token = t;
}

// Returns a copy so that the hook runs without mu held; a hook that calls UpdateToken would
// otherwise deadlock.
ReauthFunc Client::reauthHook() const {
  std::shared_lock lock(mu);
  return reauth;
}

void Client::setHeaders(Request& req) const {
  std::string t = accessToken();
  if (!t.empty()) req.authorization = "Bearer " + t;
}

Request Client::newRequest(const std::string& method, const std::string& path) const {
  Request req;
  req.method = method;
  req.url = baseURL + path;
  req.accept = accept;
  setHeaders(req);
  return req;
}

Result<Reply> Client::Exchange(const Request& req) { return httpClient->Exchange(req); }

Result<Reply> Client::send(const Request& req) {
  auto reply = httpClient->Exchange(req);
  // The path is what follows baseURL, so the URL must start with it, as newRequest ensures.
  if (!reply) return Fail(wording->Exchange(req, std::string_view(req.url).substr(baseURL.size()), reply.error()));
  return reply;
}

Result<std::string> Client::doRequest(Request req, long expected) {
  if (baseURL.empty()) return Fail(errNoServer);
  auto reply = send(req);
  if (!reply) return Fail(reply.error());
  // Without a hook, or with no_retry set, the 401 falls through to the status check below like any
  // other reply.
  if (reply->status == 401 && retryAllowed(req)) {
    if (ReauthFunc hook = reauthHook()) {
      auto retried = retryReauthed(req, hook);
      if (!retried) return Fail(retried.error());
      reply = std::move(retried);
    }
  }
  if (reply->status == expected) return std::move(reply->body);
  return Fail(wording->Status(req, std::string_view(req.url).substr(baseURL.size()), *reply));
}

Result<Reply> Client::retryReauthed(const Request& req, const ReauthFunc& hook) {
  // In-memory bodies are always rewindable: the copy carries the same bytes.
  Request again = req;
  // The token this request actually carried, not the current one, which another thread may have
  // replaced since.
  std::string stale = req.authorization;
  if (stale.rfind("Bearer ", 0) == 0) stale = stale.substr(7);
  auto fresh = refreshToken(stale, hook);
  if (!fresh) return Fail(fresh.error());
  again.authorization = "Bearer " + *fresh;
  auto reply = send(again);
  if (!reply) return Fail(reply.error());
  // A second 401 ends the attempt, so a rejected fresh token cannot cause a loop.
  if (reply->status == 401) return Fail(errSessionExpired);
  return reply;
}

// Two requests sent with token A may both get 401. The first to lock runs the hook and stores B;
// the second then finds B differs from its stale A and returns it without another renewal. The
// lock is held while the hook runs, so the hook must not send a request through this client that
// could re-enter here; withoutRetry prevents that.
Result<std::string> Client::refreshToken(const std::string& stale, const ReauthFunc& hook) {
  std::lock_guard guard(reauthMu);
  std::string current = accessToken();
  if (!current.empty() && current != stale) return current;
  auto fresh = hook();
  if (fresh && !fresh->empty()) {
    setAccessToken(*fresh);
    return *fresh;
  }
  // The hook's own error is dropped: failure and an empty token both read as an expired session.
  return Fail(errSessionExpired);
}

Result<std::string> Client::get(const std::string& path) {
  return doRequest(newRequest("GET", path), 200);
}

Result<std::string> Client::post(const std::string& path, const sdk::Json& in) {
  return postStatus(path, &in, 200);
}

Result<std::string> Client::sendJSON(const char* method, const std::string& path, const sdk::Json* in,
                                     long status) {
  Request req = newRequest(method, path);
  // An absent value still sends a body, the JSON literal null.
  req.body = in ? sdk::Marshal(*in) : "null";
  req.has_body = true;
  req.content_type = "application/json";
  return doRequest(std::move(req), status);
}

Result<std::string> Client::postStatus(const std::string& path, const sdk::Json* in, long status) {
  return sendJSON("POST", path, in, status);
}

Result<std::string> Client::patch(const std::string& path, const sdk::Json& in) {
  return sendJSON("PATCH", path, &in, 200);
}

Result<void> Client::patchNoBody(const std::string& path, const sdk::Json& in) {
  return done(sendJSON("PATCH", path, &in, 204));
}

Result<void> Client::del(const std::string& path, long status) {
  return done(doRequest(newRequest("DELETE", path), status));
}

Result<std::string> Client::ServerVersion() {
  auto body = get("/api/version");
  if (!body) return Fail(body.error());
  auto v = decodeReply<VersionReply>(*body);
  if (!v) return Fail(v.error());
  return v->version;
}

Result<int64_t> Client::ServerAPIVersion() {
  auto body = get("/api/version");
  if (!body) return Fail(body.error());
  auto v = decodeReply<APIVersionReply>(*body);
  if (!v) return Fail(v.error());
  // An empty body decodes to the default 0, which counts as API version 1; other values pass
  // unchanged.
  return v->serverApi == 0 ? 1 : v->serverApi;
}

}  // namespace tarvale::api
