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
  out.has_query = u.has_query();
  out.fragment = std::string(u.fragment());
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

}  // namespace tarvale::net
