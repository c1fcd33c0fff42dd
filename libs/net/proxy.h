// Which HTTP(S) proxy a connection goes through, with the environment
// variables and NO_PROXY rules users know from curl.
#pragma once

#include <string>
#include <string_view>

namespace tarvale::net {

struct ProxyConfig {
  std::string http_proxy;   // for ws:// (plain) targets
  std::string https_proxy;  // for wss:// (TLS) targets
  std::string no_proxy;     // comma- or blank-separated exceptions
};

// Lower-case names win over upper-case ones; ALL_PROXY fills in for both.
ProxyConfig ProxyConfigFromEnvironment();

// True when host (and port) is exempt from proxying: "*", an exact host, a
// domain suffix with or without a leading ".", an optional ":port" restricting
// the entry, bracketed or bare IPv6 literals. Case-insensitive.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);

// The proxy URL to use for the target, "" for a direct connection.
std::string ProxyFor(const ProxyConfig& config, bool tls, std::string_view host,
                     std::string_view port);

}  // namespace tarvale::net
