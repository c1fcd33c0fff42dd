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
  if (u.has_authority()) {
    out.host = std::string(u.encoded_host_and_port());
    out.hostname = u.host_address();
    out.port = std::string(u.port());
  }
  out.path = std::string(u.path());
  out.query = std::string(u.encoded_query());
  out.fragment = std::string(u.fragment());
  return out;
}

}  // namespace tarvale::net
