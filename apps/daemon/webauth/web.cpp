#include "apps/daemon/webauth/web.h"

#include "apps/daemon/webauth/origin.h"

namespace tarvale::daemon::webauth {

Headers CORSHeaders(const net::HttpRequest& req, const std::vector<std::string>& allowed_origins,
                    const std::string& web_domain) {
  Headers h;
  std::string origin = req.Header("Origin");
  if (!isOriginAllowed(origin, allowed_origins, web_domain)) return h;
  h.emplace_back("Access-Control-Allow-Origin", origin);
  h.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type");
  h.emplace_back("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  if (req.Header("Access-Control-Request-Private-Network") == "true") {
    h.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
  return h;
}

Verdict CheckBrowserAuth(const net::HttpRequest& req, const std::string& user_id,
                         const std::function<Result<std::string>(const std::string&)>& validate) {
  const Verdict unauthorized{401, "{\"error\":\"unauthorized\"}\n"};
  if (req.method == "OPTIONS") return {};
  std::string auth = req.Header("Authorization");
  if (!auth.starts_with("Bearer ")) return unauthorized;
  auto subject = validate(auth.substr(7));
  if (!subject) return unauthorized;
  if (user_id.empty() || *subject != user_id) return {403, "{\"error\":\"forbidden\"}\n"};
  return {};
}

}  // namespace tarvale::daemon::webauth
