/*
 * Turns the text of port mappings into checked structs and opens listening sockets on 127.0.0.1.
 * Both parsers put their ports through Port, so a parsed port lies in 1 to 65535, and bad text
 * comes back as an error quoting the input. ListenFreeLocalPort tries ListenLoopback port by port;
 * FindFreeLocalPort only borrows such a socket to learn its number.
 */
#include "libs/tunnel/mapping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"

namespace tarvale::tunnel {
namespace {

// A decimal integer with an optional sign, nothing else, as strconv.Atoi reads it.
std::optional<long> Integer(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  // Steps past either sign but notes only a minus: "+80" gives 80, "-5" gives -5.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (v > 1000000000L) return std::nullopt;  // far past any port; no overflow
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

std::optional<int> Port(std::string_view s) {
  auto v = Integer(s);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<int>(*v);
}

// Keeps empty pieces, so "a::b" gives three parts and "" gives one empty part. The views point
// into text.
std::vector<std::string_view> Parts(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

}  // namespace

Result<ForwardMapping> ParseForwardMapping(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    auto p = Port(text);
    if (!p) return Fail(Errorf("invalid port {}", Quote(text)));
    return ForwardMapping{*p, *p};
  }
  auto local = Port(text.substr(0, colon));
  if (!local) return Fail(Errorf("invalid local port in {}", Quote(text)));
  auto remote = Port(text.substr(colon + 1));
  if (!remote) return Fail(Errorf("invalid remote port in {}", Quote(text)));
  return ForwardMapping{*local, *remote};
}

Result<ExposeMapping> ParseExposeMapping(std::string_view text) {
  auto parts = Parts(text);
  switch (parts.size()) {
    case 1: {
      auto p = Port(text);
      if (!p) return Fail(Errorf("invalid port {}", Quote(text)));
      return ExposeMapping{"localhost:" + std::string(text), *p};
    }
    case 2: {
      auto a = Integer(parts[0]), b = Integer(parts[1]);
      // Two numbers are taken as ports, so "99999:80" fails here instead of using 99999 as a host
      // name. "8080:3000" gives localhost:3000 and space port 8080.
      if (a && b) {
        auto remote = Port(parts[0]), local = Port(parts[1]);
        if (!remote || !local) return Fail(Errorf("invalid ports in {}", Quote(text)));
        return ExposeMapping{"localhost:" + std::to_string(*local), *remote};
      }
      // The host form uses one port on both sides: "db:5432" stays the address and 5432 is the
      // port in the space.
      auto p = Port(parts[1]);
      if (!p) return Fail(Errorf("invalid port in {}", Quote(text)));
      return ExposeMapping{std::string(text), *p};
    }
    case 3: {
      auto q = Port(parts[2]);
      if (!q) return Fail(Errorf("invalid pod port in {}", Quote(text)));
      return ExposeMapping{std::string(parts[0]) + ":" + std::string(parts[1]), *q};
    }
    default:
      return Fail(Errorf("invalid mapping {}", Quote(text)));
  }
}

Result<int> ListenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", ErrnoText(errno)));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* step = "bind";
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    step = "listen";
    ok = ::listen(fd, SOMAXCONN) == 0;
  }
  if (!ok) {
    // close may change errno, so the cause is kept first.
    int err = errno;
    ::close(fd);
    return Fail(Errorf("{}: {}", step, ErrnoText(err)));
  }
  return fd;
}

// A failure of whatever kind moves on to the next port. From 65500 it tries up to 65535 and then
// returns fd -1; a start below 1 begins at 1. The caller owns the returned descriptor.
BoundPort ListenFreeLocalPort(int start) {
  for (int port = std::max(start, 1); port < start + 100 && port <= 65535; ++port) {
    if (auto fd = ListenLoopback(port)) return {*fd, port};
  }
  return {};
}

// The socket is closed before returning, so another process can take the port before the caller
// binds it.
int FindFreeLocalPort(int start) {
  BoundPort bound = ListenFreeLocalPort(start);
  if (bound.fd < 0) return 0;
  ::close(bound.fd);
  return bound.port;
}

}  // namespace tarvale::tunnel
