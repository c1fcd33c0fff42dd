// The service's HTTP exchanges: one request in, status and body out.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <memory>

#include "libs/api/client.h"

namespace tarvale::net {
struct OutgoingRequest;
}

namespace tarvale::api {

// The most a reply may hold (event streams are read line by line instead).
inline constexpr size_t kMaxReplyBytes = 64u << 20;

class Transport {
 public:
  // timeout 0 = none (event streams).
  Transport(bool insecure, std::chrono::milliseconds timeout);
  ~Transport();
  // Transport failures say which step failed (dial, tls handshake, read…).
  Result<Reply> Exchange(const Request& req);
  // Hands the body of a 200 reply to on_data as it arrives until it returns
  // false or the body ends; any other status ends the exchange unread.
  // Returns the status.
  Result<long> Stream(const Request& req, const std::function<bool(std::string_view)>& on_data);

 private:
  struct Impl;
  net::OutgoingRequest Prepare(const Request& req) const;

  bool insecure_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvale::api
