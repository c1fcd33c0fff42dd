#include "apps/daemon/apiclient/client.h"

#include "apps/daemon/apiclient/jwt.h"
#include "libs/api/transport.h"

namespace tarvale::daemon::apiclient {

constexpr auto kTimeout = std::chrono::seconds(10);

struct Client::Impl {
  Impl(std::string url, std::string token, bool insecure)
      : base(std::move(url)), token(std::move(token)), transport(insecure, kTimeout) {
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  std::string base;
  std::mutex mu;  // guards token
  std::string token;
  api::Transport transport;
};

Client::Client(std::string api_url, std::string token, bool insecure)
    : impl_(std::make_unique<Impl>(std::move(api_url), std::move(token), insecure)) {}
Client::~Client() = default;

void Client::UpdateToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
}

Result<std::string> Client::ValidateToken(const std::string& token) {
  auto subject = jwtSubject(token);
  if (!subject) return Fail(Errorf("parse token: {}", subject.error()));
  api::Request req;
  req.method = "GET";
  req.url = impl_->base + "/api/spaces";
  req.authorization = "Bearer " + token;
  req.accept = "application/json";
  auto reply = impl_->transport.Exchange(req);
  if (!reply) return Fail(Errorf("validate token: {}", reply.error()));
  if (reply->status != 200) return Fail(Errorf("validate token: status {}", reply->status));
  return *subject;
}

}  // namespace tarvale::daemon::apiclient
