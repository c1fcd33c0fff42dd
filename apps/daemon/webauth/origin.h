// Which web pages may use the daemon's loopback web port.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvale::daemon::webauth {

// Plain-http loopback origins, with or without a port.
bool isLocalhostOrigin(std::string_view origin);

// Loopback origins, the service's web application (https, its domain or a
// sub-domain) and the configuration's allowed_origins, compared byte for byte.
bool isOriginAllowed(std::string_view origin, const std::vector<std::string>& extra,
                     std::string_view web_domain);

}  // namespace tarvale::daemon::webauth
