/*
 * Prepares the parts of an outgoing connection: the proxy's credentials, the host and port text,
 * the trusted roots and the TLS settings. Roots are loaded into a context, while verification and
 * server name are set on a single stream and must be in place before its handshake.
 */
#include "libs/net/client_common.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

namespace tarvale::net::internal {

namespace asio = boost::asio;

std::string ProxyAuthorization(const URL& proxy) {
  if (!proxy.has_userinfo) return "";
  std::string plain = proxy.user + ":" + proxy.password;
  // Base64 takes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL. Five bytes
  // need 8 + 1; the returned length leaves out the NUL, so the resize below removes it.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  encoded.resize(static_cast<size_t>(n));
  return "Basic " + encoded;
}

std::string HostPort(const std::string& host, const std::string& port) {
  // A colon marks an IPv6 literal, so host must come without brackets or a port: "::1" and "443"
  // give "[::1]:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<void> LoadSystemRoots(asio::ssl::context& ctx) {
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) return Fail(Errorf("tls: load system certificates: {}", ec.message()));
  // Locations chosen through the environment stand alone; adding the bundles below would widen the
  // set of roots the user picked.
  if (std::getenv("SSL_CERT_FILE") || std::getenv("SSL_CERT_DIR")) return {};
  if (::access(X509_get_default_cert_file(), R_OK) == 0 || ::access(X509_get_default_cert_dir(), X_OK) == 0) {
    return {};
  }
  static constexpr const char* kBundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS
      "/etc/ssl/cert.pem",                                  // Alpine
  };
  for (const char* bundle : kBundles) {
    if (::access(bundle, R_OK) != 0) continue;
    // A bundle that fails to load is passed over, and the first one that loads ends the search.
    ctx.load_verify_file(bundle, ec);
    if (!ec) return {};
  }
  // Nothing found: the handshake reports the certificate it cannot verify.
  return {};
}

void PrepareClientTls(asio::ssl::stream<asio::ip::tcp::socket>& s, const std::string& hostname,
                      bool insecure) {
  if (insecure) {
    s.set_verify_mode(asio::ssl::verify_none);
  } else {
    s.set_verify_mode(asio::ssl::verify_peer);
    s.set_verify_callback(asio::ssl::host_name_verification(hostname));
  }
  // The parse serves only as a test: an error means hostname is a name and not an address. The
  // name is sent in insecure mode too, as servers may choose their certificate by it.
  boost::system::error_code not_ip;
  asio::ip::make_address(hostname, not_ip);
  if (not_ip) SSL_set_tlsext_host_name(s.native_handle(), hostname.c_str());
}

}  // namespace tarvale::net::internal
