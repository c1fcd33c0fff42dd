// The checks in front of the web port: CORS for the pages that may use it,
// and the user's own service token on every request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/net/http_server.h"

namespace tarvale::daemon::webauth {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The CORS headers for the request's Origin (none when it is not allowed).
Headers CORSHeaders(const net::HttpRequest& req, const std::vector<std::string>& allowed_origins,
                    const std::string& web_domain);

struct Verdict {
  int status = 0;  // 0: let through; else 401 or 403
  std::string body;
};

// The bearer token must be one the service accepts (validate returns its
// subject) and belong to the user the daemon runs for. A daemon that does not
// know its user refuses every token.
Verdict CheckBrowserAuth(const net::HttpRequest& req, const std::string& user_id,
                         const std::function<Result<std::string>(const std::string&)>& validate);

}  // namespace tarvale::daemon::webauth
