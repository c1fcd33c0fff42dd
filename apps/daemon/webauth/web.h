// The checks in front of the web port: CORS for the pages that may use it,
// and the user's own service token on every request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

using Validate = std::function<Result<std::string>(const std::string& token)>;

// The bearer token must be one the service accepts (validate returns its
// subject) and belong to the user the daemon runs for. A daemon that does not
// know its user refuses every token.
Verdict CheckBrowserAuth(const net::HttpRequest& req, const std::string& user_id, const Validate& validate);

// The service's answers about tokens, kept for a short while: a token sent
// again and again (a page's every request, or the same junk from another
// local user) costs one service request per kKeep. The whole token is the
// key: a shorter one could be forged to match the user's. Thread-safe.
class TokenVerdicts {
 public:
  static constexpr std::chrono::seconds kKeep{30};
  static constexpr size_t kMaxTokens = 256;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit TokenVerdicts(Validate validate, Clock now = std::chrono::steady_clock::now);
  Result<std::string> operator()(const std::string& token);

 private:
  struct Entry {
    Result<std::string> verdict;
    std::chrono::steady_clock::time_point until;
  };
  Validate validate_;
  Clock now_;
  std::mutex mu_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

}  // namespace tarvale::daemon::webauth
