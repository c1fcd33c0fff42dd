// An HTTP/1.1 client on the same stack as the WebSocket dial: TCP or a Unix
// socket, TLS with the system's roots, proxies from the environment, kept-alive
// connections reused, and deadlines without a thread per request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"

namespace tarvale::net {

struct OutgoingRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;  // POST, PUT and PATCH announce an empty body without one
  std::string unix_socket;  // connect here instead of the URL's host
  std::chrono::milliseconds connect_timeout{0};  // 0: 30 s
  std::chrono::milliseconds timeout{0};          // the whole exchange; 0: none
  bool insecure = false;                         // skip certificate verification
};

struct IncomingReply {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  // Keeps at most max_idle idle connections for reuse.
  explicit HttpClient(size_t max_idle = 4);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A body longer than max_body fails the exchange.
  Result<IncomingReply> Exchange(const OutgoingRequest& req, size_t max_body);
  // Hands the body of a 200 reply to on_data as it arrives, until it returns
  // false or the body ends; any other status ends the exchange unread.
  // Returns the status. The connection is never reused.
  Result<int> Stream(const OutgoingRequest& req, const std::function<bool(std::string_view)>& on_data);

  struct Conn;

 private:
  std::unique_ptr<Conn> TakeIdle(const std::string& key);
  void PutIdle(std::unique_ptr<Conn> conn);

  size_t max_idle_;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace tarvale::net
