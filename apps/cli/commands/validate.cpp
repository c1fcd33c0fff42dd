#include "apps/cli/commands/validate.h"

#include <algorithm>

#include "libs/base/strings.h"
#include "libs/buildinfo/buildinfo.h"
#include "libs/net/url.h"

namespace tarvale::commands {
namespace {

Result<void> validateOrigin(std::string_view text, std::string_view name, std::string_view scheme_a,
                            std::string_view scheme_b) {
  if (text.empty()) return Fail(Errorf("{} cannot be empty", name));
  auto c = net::CheckBareOrigin(text, scheme_a, scheme_b);
  switch (c.fault) {
    case net::OriginFault::kNone:
      return {};
    case net::OriginFault::kInvalid:
      return Fail(Errorf("{}: not a valid URL: {}", name, Quote(text)));
    case net::OriginFault::kScheme:
      return Fail(Errorf("{}: scheme must be {} or {}, got {}", name, scheme_a, scheme_b, Quote(c.url.scheme)));
    case net::OriginFault::kPath:
      return Fail(Errorf("{}: must be a bare origin with no path, got {}", name, Quote(c.url.path)));
    case net::OriginFault::kQueryOrFragment:
      break;
  }
  return Fail(Errorf("{}: must be a bare origin with no query or fragment: {}", name, Quote(text)));
}

}  // namespace

Result<void> validateAPIURL(std::string_view text) { return validateOrigin(text, "api-url", "http", "https"); }

Result<void> validateGatewayURL(std::string_view text) {
  return validateOrigin(text, "gateway-url", "ws", "wss");
}

Result<std::vector<std::string>> parseWebOrigins(std::string_view text) {
  std::vector<std::string> out;
  if (TrimSpace(text).empty()) return out;
  for (const auto& raw : Split(text, ",")) {
    std::string_view piece = TrimSpace(raw);
    if (piece.empty()) continue;
    auto u = net::ParseURL(piece);
    if (!u || u->host.empty()) return Fail(Errorf("web-origins: not a valid URL: {}", Quote(piece)));
    if (u->scheme != "http" && u->scheme != "https") {
      return Fail(Errorf("web-origins: scheme must be http or https, got {} in {}", Quote(u->scheme), Quote(piece)));
    }
    // A path, query or fragment is dropped here, not refused: host `h:8443` with path `/x` is kept
    // as the scheme, `://` and `h:8443`.
    out.push_back(u->scheme + "://" + u->host);
  }
  return out;
}

bool isLoginPageOrigin(std::string_view origin, std::string_view api_origin) {
  if (origin.empty()) return false;
  return origin == api_origin || net::IsServiceWebOrigin(origin, buildinfo::kWebDomain);
}

void rememberAPIOrigin(config::Config& cfg) {
  auto u = net::ParseURL(cfg.APIURL);
  if (!u || u->host.empty()) return;
  if (u->hostname == "::1" || u->hostname == "127.0.0.1" || u->hostname == "localhost") return;
  std::string origin;
  // Browsers leave the scheme's default port out of the Origin header, so https with an explicit
  // 443 is stored without it; with 8443 the port stays.
  if ((u->scheme == "https" && u->port == "443") || (u->scheme == "http" && u->port == "80")) {
    // hostname holds an IPv6 literal without its brackets, so they are put back.
    std::string host = u->hostname.find(':') != std::string::npos ? "[" + u->hostname + "]" : u->hostname;
    origin = u->scheme + "://" + host;
  } else {
    origin = u->scheme + "://" + u->host;
  }
  auto& list = cfg.AllowedOrigins;
  if (std::find(list.begin(), list.end(), origin) == list.end()) list.push_back(origin);
}

}  // namespace tarvale::commands
