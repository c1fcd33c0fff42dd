// What the WebSocket dial and the HTTP client share: proxy credentials, the
// system's certificate roots and the client side of a TLS handshake. Only
// sources of this library include it.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "libs/base/error.h"
#include "libs/net/url.h"

namespace tarvale::net::internal {

// "Basic …" for the user:password of a proxy URL, like curl; "" without one.
std::string ProxyAuthorization(const URL& proxy);

// "host:port", with brackets around an IPv6 literal.
std::string HostPort(const std::string& host, const std::string& port);

// Trusts the system's roots. OpenSSL looks where the build machine keeps them
// (and honours SSL_CERT_FILE/SSL_CERT_DIR); an executable built on one
// distribution also finds the bundles the others keep elsewhere.
Result<void> LoadSystemRoots(boost::asio::ssl::context& ctx);

// Verification of the peer's certificate for hostname (unless insecure), and
// the server name for SNI when hostname is not an IP literal.
void PrepareClientTls(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& s,
                      const std::string& hostname, bool insecure);

}  // namespace tarvale::net::internal
