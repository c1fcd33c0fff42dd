/*
 * Calls the remote API over HTTP with bearer tokens and decodes the JSON replies. The space calls
 * build a path, fetch it through get with the stored token and hand the body to an SDK decoder;
 * every failure comes back as an error naming the request. ValidateToken and Refresh use the token
 * they are given instead and leave the stored one alone. A shared mutex guards the token and the
 * transport, which can be replaced while requests are running, and no lock is held during an
 * exchange.
 */
#include "apps/daemon/apiclient/client.h"

#include <nlohmann/json.hpp>
#include <cctype>
#include <shared_mutex>

#include <fmt/format.h>

#include "apps/daemon/apiclient/jwt.h"
#include "libs/api/transport.h"
#include "libs/sdk/json.h"

namespace tarvale::daemon::apiclient {

const Error ErrSpaceNotFound("space not found");

namespace {

constexpr auto kTimeout = std::chrono::seconds(10);

// One path segment: an ID from a request must not reach another endpoint.
std::string segment(const std::string& id) {
  std::string out;
  // Bytes are taken as unsigned because isalnum is undefined for negative values. Letters, digits
  // and four marks pass through and the rest become two hex digits, so "a/b" turns into "a%2Fb".
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // Dots pass the loop unchanged, so the two special names are handled here: "." becomes "%2E" and
  // ".." becomes "%2E.".
  return out == "." || out == ".." ? "%2E" + out.substr(1) : out;
}

// Adds the request path to a decoding error, in the same form get uses for its own errors; a
// success passes through untouched.
template <typename T>
Result<T> decoded(const std::string& path, Result<T> r) {
  if (!r) return Fail(Errorf("GET {}: {}", path, r.error()));
  return r;
}

}  // namespace

struct Client::Impl {
  Impl(std::string url, std::string token, bool insecure)
      : base(std::move(url)),
        token(std::move(token)),
        insecure(insecure),
        transport(std::make_shared<api::Transport>(insecure, kTimeout)) {
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  std::string base;  // set once
  mutable std::shared_mutex mu;  // guards token, insecure, transport
  std::string token;
  bool insecure;
  // Requests take a snapshot: a switch of the insecure flag never pulls
  // the transport from under a request in flight.
  std::shared_ptr<api::Transport> transport;

  std::shared_ptr<api::Transport> Transport() const {
    std::shared_lock lock(mu);
    return transport;
  }
};

Client::Client(std::string api_url, std::string token, bool insecure)
    : impl_(std::make_unique<Impl>(std::move(api_url), std::move(token), insecure)) {}
Client::~Client() = default;

void Client::UpdateToken(std::string token) {
  // Requests that have already copied the old token finish with it; later ones pick up the new.
  std::unique_lock lock(impl_->mu);
  impl_->token = std::move(token);
}

void Client::SetInsecure(bool insecure) {
  std::unique_lock lock(impl_->mu);
  // An unchanged flag keeps the current transport. Otherwise a new one is built, and the old one
  // lives until the last request holding it is done.
  if (impl_->insecure == insecure) return;
  impl_->insecure = insecure;
  impl_->transport = std::make_shared<api::Transport>(insecure, kTimeout);
}

bool Client::Insecure() const {
  std::shared_lock lock(impl_->mu);
  return impl_->insecure;
}

// Reads the subject from the token first, so one that cannot be parsed fails without a network
// call. The subject is returned only after the server has answered 200 to a request carrying that
// token.
Result<std::string> Client::ValidateToken(const std::string& token) {
  auto subject = jwtSubject(token);
  if (!subject) return Fail(Errorf("parse token: {}", subject.error()));
  api::Request req;
  req.method = "GET";
  req.url = impl_->base + "/api/spaces";
  req.authorization = "Bearer " + token;
  req.accept = "application/json";
  auto reply = impl_->Transport()->Exchange(req);
  if (!reply) return Fail(Errorf("validate token: {}", reply.error()));
  if (reply->status != 200) return Fail(Errorf("validate token: status {}", reply->status));
  return *subject;
}

Result<std::string> Client::get(const std::string& path) {
  api::Request req;
  req.method = "GET";
  req.url = impl_->base + path;
  {
    // The lock ends with this block because Transport() takes the same mutex again, and locking a
    // shared_mutex twice in one thread is undefined behaviour.
    std::shared_lock lock(impl_->mu);
    req.authorization = "Bearer " + impl_->token;
  }
  req.accept = "application/json";
  auto reply = impl_->Transport()->Exchange(req);
  if (!reply) return Fail(Errorf("GET {}: {}", path, reply.error()));
  if (reply->status == 404) return Fail(Errorf("GET {}: {}", path, ErrSpaceNotFound));
  if (reply->status != 200) return Fail(Errorf("GET {}: status {}", path, reply->status));
  // The move is spelled out because a member of a local object is not moved implicitly on return.
  return std::move(reply->body);
}

Result<std::vector<sdk::Space>> Client::ListSpaces() {
  auto body = get("/api/spaces");
  if (!body) return Fail(body.error());
  return decoded("/api/spaces", sdk::DecodeList<sdk::Space>(*body));
}

Result<sdk::Space> Client::GetSpace(const std::string& id) {
  const std::string path = "/api/spaces/" + segment(id);
  auto body = get(path);
  if (!body) return Fail(body.error());
  return decoded(path, sdk::Decode<sdk::Space>(*body));
}

Result<std::vector<sdk::PortInfo>> Client::GetSpacePorts(const std::string& id) {
  const std::string path = "/api/spaces/" + segment(id) + "/ports";
  auto body = get(path);
  if (!body) return Fail(body.error());
  return decoded(path, sdk::DecodeList<sdk::PortInfo>(*body));
}

Result<sdk::ConnectResponse> Client::ConnectSpace(const std::string& id) {
  const std::string path = "/api/spaces/" + segment(id) + "/connect";
  auto body = get(path);
  if (!body) return Fail(body.error());
  return decoded(path, sdk::Decode<sdk::ConnectResponse>(*body));
}

// Sends the refresh token itself as the bearer. The result is only returned; a caller that wants
// this client to use the new token passes it to UpdateToken.
Result<RefreshedToken> Client::Refresh(const std::string& refresh_token) {
  api::Request req;
  req.method = "POST";
  req.url = impl_->base + "/api/auth/refresh";
  req.authorization = "Bearer " + refresh_token;
  req.accept = "application/json";
  auto reply = impl_->Transport()->Exchange(req);
  if (!reply) return Fail(Errorf("refresh token: {}", reply.error()));
  if (reply->status != 200) return Fail(Errorf("refresh token: status {}", reply->status));
  auto j = nlohmann::json::parse(reply->body, nullptr, false);
  // Tells a missing member, read as an empty string, from one of the wrong type, which yields
  // nothing: {"token": 5} is refused, while a reply without "expires_at" gives an empty expiry.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!j.is_object() || !j.contains(key)) return std::string();
    if (!j[key].is_string()) return std::nullopt;
    return j[key].get<std::string>();
  };
  auto token = text("token");
  auto expires = text("expires_at");
  // The object test is needed here as well, since the lambda gives empty strings for a non-object
  // and a reply such as [] would otherwise be accepted.
  if (j.is_discarded() || !j.is_object() || !token || !expires) {
    return Fail(Error("refresh token: decode response: the reply is not an auth response"));
  }
  return RefreshedToken{*token, *expires};
}

}  // namespace tarvale::daemon::apiclient
