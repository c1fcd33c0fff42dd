// The daemon's local API: the routes served on the Unix socket and, behind
// the browser checks, on the loopback web port.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "libs/net/http_server.h"

namespace tarvale::daemon::api {

struct Handler {
  std::string version;
  std::function<int()> web_port = [] { return 0; };
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // The number of tracked spaces; none until the registry exists.
  std::function<int64_t()> tracked_sessions = [] { return int64_t{0}; };
};

// The routes both listeners serve.
net::Router newCommon(const Handler& h);
// newCommon plus the routes only local programs may use.
net::Router NewLocal(const Handler& h, net::Handler reload);

// "Content-Type: application/json", the JSON text and a newline.
void writeJSON(net::ResponseWriter& w, int status, const std::string& json_text);
void writeError(net::ResponseWriter& w, int status, const std::string& message);

}  // namespace tarvale::daemon::api
