/*
 * Builds the CORS headers for a page and judges its bearer token. CheckBrowserAuth gets the
 * token's subject through a Validate function, and TokenVerdicts has that same call shape, so it
 * can stand in front of a slower validator as a cache. The map and its lock are the only state
 * kept between calls.
 */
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

Verdict CheckBrowserAuth(const net::HttpRequest& req, const std::string& user_id, const Validate& validate) {
  const Verdict unauthorized{401, "{\"error\":\"unauthorized\"}\n"};
  // A browser's preflight carries no Authorization header, so it has to pass before the token is
  // looked at.
  if (req.method == "OPTIONS") return {};
  std::string auth = req.Header("Authorization");
  if (!auth.starts_with("Bearer ")) return unauthorized;
  auto subject = validate(auth.substr(7));
  if (!subject) return unauthorized;
  if (user_id.empty() || *subject != user_id) return {403, "{\"error\":\"forbidden\"}\n"};
  return {};
}

TokenVerdicts::TokenVerdicts(Validate validate, Clock now) : validate_(std::move(validate)), now_(std::move(now)) {}

Result<std::string> TokenVerdicts::operator()(const std::string& token) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(token);
    if (it != entries_.end() && now_() < it->second.until) return it->second.verdict;
  }
  // Asked without the lock: one slow answer must not hold up the others.
  auto verdict = validate_(token);
  // Read after validate_ returns, so a slow answer still gets its full 30 seconds.
  const auto now = now_();
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxTokens) std::erase_if(entries_, [&](const auto& e) { return e.second.until <= now; });
  // Still full of live verdicts: a flood of distinct tokens; the newest win.
  if (entries_.size() >= kMaxTokens) entries_.clear();
  // Another thread may have stored the same token meanwhile; the later answer replaces it. Failed
  // results are kept too.
  entries_.insert_or_assign(token, Entry{verdict, now + kKeep});
  return verdict;
}

}  // namespace tarvale::daemon::webauth
