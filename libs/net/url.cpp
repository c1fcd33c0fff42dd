#include "libs/net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "libs/base/strings.h"

namespace tarvale::net {

Result<URL> ParseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail(Error(parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  URL out;
  out.scheme = ToLower(u.scheme());
  if (u.has_userinfo()) {
    out.has_userinfo = true;
    out.user = u.user();
    out.password = u.password();
  }
  if (u.has_authority()) {
    out.host = std::string(u.encoded_host_and_port());
    out.hostname = u.host_address();
    out.port = std::string(u.port());
  }
  out.path = std::string(u.path());
  out.raw_path = std::string(u.encoded_path());
  out.query = std::string(u.encoded_query());
  // Kept apart from query because "/a?" and "/a" both have an empty query but differ as request
  // targets.
  out.has_query = u.has_query();
  out.fragment = std::string(u.fragment());
  return out;
}

std::string OriginOf(std::string_view url) {
  auto u = ParseURL(url);
  if (!u || u->hostname.empty()) return "";
  std::string host = ToLower(u->hostname);
  // Only an IPv6 address has a colon here; hostname lost its brackets, and an origin needs them.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  bool default_port = u->port.empty() || (u->scheme == "https" && u->port == "443") ||
                      (u->scheme == "http" && u->port == "80");
  return u->scheme + "://" + host + (default_port ? "" : ":" + u->port);
}

bool IsServiceWebOrigin(std::string_view origin, std::string_view web_domain) {
  if (web_domain.empty() || origin.find(web_domain) == std::string_view::npos) return false;
  auto u = ParseURL(origin);
  if (!u || u->scheme != "https") return false;
  std::string host = ToLower(u->hostname);
  // The added dot lets "app.example.com" match "example.com" but keeps "badexample.com" out.
  return host == web_domain || HasSuffix(host, "." + std::string(web_domain));
}

std::string Redacted(std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed || parsed->password.empty()) return std::string(url);
  size_t start = url.find("://") + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

std::string URL::RequestTarget() const {
  std::string target(raw_path.empty() || raw_path.front() != '/' ? "/" : "");
  target.append(raw_path);
  if (has_query) {
    target += '?';
    target += query;
  }
  return target;
}

OriginCheck CheckBareOrigin(std::string_view text, std::string_view scheme_a, std::string_view scheme_b) {
  auto u = ParseURL(text);
  if (!u || u->host.empty()) return {OriginFault::kInvalid, {}};
  OriginCheck c{OriginFault::kNone, std::move(*u)};
  if (c.url.scheme != scheme_a && c.url.scheme != scheme_b) {
    c.fault = OriginFault::kScheme;
  } else if (!c.url.raw_path.empty() && c.url.raw_path != "/") {
    c.fault = OriginFault::kPath;
  } else if (c.url.has_query || !c.url.fragment.empty() || text.find('#') != std::string_view::npos) {
    c.fault = OriginFault::kQueryOrFragment;
  }
  return c;
}

}  // namespace tarvale::net
