/*
 * Matches an Origin header as plain text against the loopback prefixes, the service's web origin
 * and the configured extras; an empty one is refused.
 */
#include "apps/daemon/webauth/origin.h"

#include <algorithm>

#include "libs/net/url.h"

namespace tarvale::daemon::webauth {

bool isLocalhostOrigin(std::string_view origin) {
  for (std::string_view base : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
    if (origin == base) return true;
    if (origin.size() > base.size() && origin.substr(0, base.size()) == base &&
        origin[base.size()] == ':') {
      return true;
    }
  }
  return false;
}

bool isOriginAllowed(std::string_view origin, const std::vector<std::string>& extra,
                     std::string_view web_domain) {
  if (origin.empty()) return false;
  if (isLocalhostOrigin(origin) || net::IsServiceWebOrigin(origin, web_domain)) return true;
  return std::find(extra.begin(), extra.end(), origin) != extra.end();
}

}  // namespace tarvale::daemon::webauth
