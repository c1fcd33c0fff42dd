/*
 * Picks the proxy for a target: the environment fills a ProxyConfig, and the target's host and
 * port are then checked against its exception list.
 */
#include "libs/net/proxy.h"

#include <cstdlib>
#include <vector>

#include <algorithm>
#include <cctype>

#include "libs/base/strings.h"

namespace tarvale::net {

namespace {

// An empty variable counts as unset, so the upper-case name still gets its chance.
std::string Env(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view StripBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// Splits "host:port", "[v6]:port" and bare hosts; a bare IPv6 literal (more
// than one colon) has no port.
void SplitEntry(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    // For "[::1]:443" the bracket closes at 4, which gives host "::1" and port "443".
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  auto colon = entry.find(':');
  // Exactly one colon marks a port; "::1" has two and stays whole.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

}  // namespace

ProxyConfig ProxyConfigFromEnvironment() {
  ProxyConfig c;
  std::string all = Env("all_proxy", "ALL_PROXY");
  c.http_proxy = Env("http_proxy", "HTTP_PROXY");
  c.https_proxy = Env("https_proxy", "HTTPS_PROXY");
  if (c.http_proxy.empty()) c.http_proxy = all;
  if (c.https_proxy.empty()) c.https_proxy = all;
  c.no_proxy = Env("no_proxy", "NO_PROXY");
  return c;
}

// The first matching entry decides; entries can only exempt a host, never bring it back.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  std::string h = ToLower(StripBrackets(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return false;
  size_t pos = 0;
  while (pos <= no_proxy.size()) {
    size_t end = no_proxy.find_first_of(", ", pos);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string_view entry = Trim(no_proxy.substr(pos, end - pos));
    // Moves on before the continues below, or a skipped entry would loop forever. After the last
    // entry pos is one past the size, which ends the loop.
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string_view eh, ep;
    SplitEntry(entry, eh, ep);
    // Ports compare as text, so "example.com:8080" applies only when port is "8080".
    if (!ep.empty() && ep != port) continue;
    std::string e = ToLower(eh);
    while (!e.empty() && e.front() == '.') e.erase(0, 1);
    while (!e.empty() && e.back() == '.') e.pop_back();
    if (e.empty()) continue;
    if (h == e) return true;
    // The character before the suffix must be a dot. With "example.com" (11), "api.example.com"
    // (15) has one at index 3 and matches; "notexample.com" (14) has "t" at index 2 and doesn't.
    if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
        h[h.size() - e.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string ProxyFor(const ProxyConfig& config, bool tls, std::string_view host,
                     std::string_view port) {
  // The target's scheme picks the proxy, not the proxy's own.
  const std::string& proxy = tls ? config.https_proxy : config.http_proxy;
  if (proxy.empty() || NoProxyMatches(config.no_proxy, host, port)) return "";
  return proxy;
}

}  // namespace tarvale::net
