/*
 * Turns a Request into the HTTP client's own form and runs it, either as one whole reply or as a
 * stream. Exchange and Stream both check the token first, then build the outgoing request through
 * Prepare, which adds the timeout and the insecure setting fixed at construction. An error from
 * the client is passed on unchanged.
 */
#include "libs/api/transport.h"

#include "libs/net/http_client.h"

namespace tarvale::api {
namespace {

// A header value with a line break would become headers of its own.
Result<void> CheckHeaders(const Request& req) {
  for (char c : req.authorization) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there, hence
    // below 0x20, and be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail("the access token contains control characters");
    }
  }
  return {};
}

}  // namespace

struct Transport::Impl {
  net::HttpClient http;
};

Transport::Transport(bool insecure, std::chrono::milliseconds timeout)
    : insecure_(insecure), timeout_(timeout), impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
Transport::~Transport() = default;

net::OutgoingRequest Transport::Prepare(const Request& req) const {
  net::OutgoingRequest out;
  out.method = req.method;
  out.url = req.url;
  if (!req.authorization.empty()) out.headers.emplace_back("Authorization", req.authorization);
  if (!req.content_type.empty()) out.headers.emplace_back("Content-Type", req.content_type);
  if (!req.accept.empty()) out.headers.emplace_back("Accept", req.accept);
  out.body = req.body;
  out.has_body = req.has_body;
  out.unix_socket = req.unix_socket;
  out.connect_timeout = std::chrono::milliseconds(req.connect_timeout_ms);
  out.timeout = timeout_;
  out.insecure = insecure_;
  return out;
}

Result<Reply> Transport::Exchange(const Request& req) {
  if (auto r = CheckHeaders(req); !r) return Fail(r.error());
  auto reply = impl_->http.Exchange(Prepare(req), kMaxReplyBytes);
  if (!reply) return Fail(reply.error());
  return Reply{reply->status, std::move(reply->body)};
}

Result<long> Transport::Stream(const Request& req, const std::function<bool(std::string_view)>& on_data) {
  if (auto r = CheckHeaders(req); !r) return Fail(r.error());
  auto status = impl_->http.Stream(Prepare(req), on_data);
  if (!status) return Fail(status.error());
  return *status;
}

}  // namespace tarvale::api
