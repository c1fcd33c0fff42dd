// RFC 3986 URL parsing (Boost.URL behind a small interface).
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tarvale::net {

struct URL {
  std::string scheme;    // lower-cased
  bool has_userinfo = false;  // an "@" in the authority
  std::string user;      // decoded userinfo before ":"
  std::string password;  // decoded userinfo after ":"
  std::string host;      // host and port exactly as written ("[::1]:8080")
  std::string hostname;  // host without port and brackets
  std::string port;      // "" when none
  std::string path;      // decoded
  std::string raw_path;  // as written, still percent-encoded
  std::string query;     // raw, without "?"
  bool has_query = false;
  std::string fragment;  // decoded, without "#"

  // What an HTTP request line names: the raw path ("/" when empty) and the
  // query, without the fragment.
  std::string RequestTarget() const;
};

// Fails for text that is not an absolute URL; a URL without authority parses
// with an empty host.
Result<URL> ParseURL(std::string_view text);

// The origin a browser names for pages at the URL: scheme, lower-case host and
// the port unless it is the scheme's default ("" when the URL has no host).
std::string OriginOf(std::string_view url);

// An https origin whose host is the service's web domain or a sub-domain of it.
bool IsServiceWebOrigin(std::string_view origin, std::string_view web_domain);

// What keeps text from being a bare origin (scheme and host, at most a "/")
// of one of two schemes; the first fault in the order checked. A "?" or "#"
// counts even with nothing after it. The callers word the fault.
enum class OriginFault { kNone, kInvalid, kScheme, kPath, kQueryOrFragment };
struct OriginCheck {
  OriginFault fault = OriginFault::kNone;
  URL url;  // as parsed, once it parses
};
OriginCheck CheckBareOrigin(std::string_view text, std::string_view scheme_a, std::string_view scheme_b);

// The URL as it may be shown: a password in it becomes "xxxxx".
std::string Redacted(std::string_view url);

}  // namespace tarvale::net
