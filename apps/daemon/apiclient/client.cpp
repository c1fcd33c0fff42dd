#include "apps/daemon/apiclient/client.h"

#include <chrono>
#include <mutex>

#include "apps/daemon/apiclient/jwt.h"

namespace tarvale::daemon::apiclient {

const Error ErrSpaceNotFound("space not found");

namespace {

constexpr auto kTimeout = std::chrono::seconds(10);
constexpr std::string_view kRefreshPath = "/api/auth/refresh";

// The daemon's texts: "GET <path>: …" with the path as sent, a 404 as
// ErrSpaceNotFound; "refresh token: …" for the refresh.
class Wording : public api::Wording {
 public:
  Error Exchange(const api::Request&, std::string_view path, const Error& cause) const override {
    if (path == kRefreshPath) return Errorf("refresh token: {}", cause);
    return Errorf("GET {}: {}", path, cause);
  }
  Error Status(const api::Request&, std::string_view path, const api::Reply& reply) const override {
    if (path == kRefreshPath) return Errorf("refresh token: status {}", reply.status);
    if (reply.status == 404) return Errorf("GET {}: {}", path, ErrSpaceNotFound);
    return Errorf("GET {}: status {}", path, reply.status);
  }
  Error Decode(const api::Request&, std::string_view path, const Error& cause) const override {
    if (path == kRefreshPath) return Errorf("refresh token: decode response: {}", cause);
    return Errorf("GET {}: {}", path, cause);
  }
  bool EmptyBodyIsEmptyRecord() const override { return false; }
};

std::shared_ptr<api::Client> newClient(const std::string& base, const std::string& token, bool insecure) {
  static const auto wording = std::make_shared<const Wording>();
  return std::make_shared<api::Client>(
      base, token, insecure, api::ClientOptions{.timeout = kTimeout, .accept = "application/json", .wording = wording});
}

}  // namespace

Client::Client(std::string api_url, std::string token, bool insecure)
    : base_(std::move(api_url)), insecure_(insecure), api_(newClient(base_, token, insecure)) {}

std::shared_ptr<api::Client> Client::API() const {
  std::shared_lock lock(mu_);
  return api_;
}

void Client::UpdateToken(const std::string& token) {
  std::unique_lock lock(mu_);
  api_->UpdateToken(token);
}

void Client::SetInsecure(bool insecure) {
  std::unique_lock lock(mu_);
  if (insecure_ == insecure) return;
  insecure_ = insecure;
  api_ = newClient(base_, api_->AccessToken(), insecure);
}

bool Client::Insecure() const {
  std::shared_lock lock(mu_);
  return insecure_;
}

Result<std::string> Client::ValidateToken(const std::string& token) {
  auto subject = jwtSubject(token);
  if (!subject) return Fail(Errorf("parse token: {}", subject.error()));
  auto service = API();
  api::Request req = service->newRequest("GET", "/api/spaces");
  req.authorization = "Bearer " + token;
  auto reply = service->Exchange(req);
  if (!reply) return Fail(Errorf("validate token: {}", reply.error()));
  if (reply->status != 200) return Fail(Errorf("validate token: status {}", reply->status));
  return *subject;
}

}  // namespace tarvale::daemon::apiclient
