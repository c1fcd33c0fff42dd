/*
 * Ties processes to a space by a tag in their environment, to find the ports the space listens on
 * and to end what runs in it. A port query maps the kernel's listening sockets by inode, walks
 * /proc for tagged processes and looks up the socket inodes behind their open descriptors in that
 * map. Ports found are then probed with a small HTTP request to choose the scheme. Probe answers
 * are shared between calls under a mutex, while /proc is read afresh each time.
 */
#include "tools/devserver/listening.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"

namespace tarvale::devserver {
namespace {

constexpr const char* kTagName = "TARVALE_DEVSERVER_SPACE=";
// Must stay below 1000: it becomes the microseconds part of a timeval, which has to be under one
// second (400 gives 400000).
constexpr int kProbeMillis = 400;

struct Listener {
  int port = 0;
  bool v6 = false;
  std::string addr;  // what to connect to when probing
};

// inode → listener, from /proc/net/tcp and tcp6.
std::map<unsigned long, Listener> ListeningSockets() {
  std::map<unsigned long, Listener> out;
  for (bool v6 : {false, true}) {
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
        continue;
      if (state != "0A") continue;  // LISTEN
      auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      Listener l;
      l.v6 = v6;
      // Address and port are hexadecimal: "0100007F:1F90" is port 8080.
      l.port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
      std::string hex = local.substr(0, colon);
      bool any = hex.find_first_not_of('0') == std::string::npos;
      // A wildcard listener is probed on loopback; a bound one where it listens.
      if (v6) {
        l.addr = "::1";
        if (!any && hex.size() == 32) {
          in6_addr a;
          for (int w = 0; w < 4; ++w) {
            // The kernel prints each 32-bit word as a number in host byte order, so copying the
            // parsed word back into memory restores the network order that inet_ntop expects.
            uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
            std::memcpy(&a.s6_addr[w * 4], &word, 4);
          }
          char buf[INET6_ADDRSTRLEN];
          if (inet_ntop(AF_INET6, &a, buf, sizeof buf)) l.addr = buf;
        }
      } else {
        in_addr a;
        // On a little-endian machine "0100007F" is stored as the bytes 7F 00 00 01, which is
        // 127.0.0.1.
        a.s_addr = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        char buf[INET_ADDRSTRLEN];
        l.addr = any ? "127.0.0.1" : (inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "127.0.0.1");
      }
      out[inode] = l;
    }
  }
  return out;
}

bool Tagged(const std::string& pid, const std::string& tag) {
  auto env = ReadFile("/proc/" + pid + "/environ", 1 << 20);
  if (!env) return false;
  // Entries in environ end in a NUL. Matching it too keeps the space in /d/a from claiming
  // processes of /d/ab; the entry must also start the block or follow a NUL, so the same text
  // inside another value doesn't count.
  std::string needle = tag;
  needle.push_back('\0');
  return env->starts_with(needle) || env->find('\0' + needle) != std::string::npos;
}

std::string Comm(const std::string& pid) {
  auto comm = ReadFile("/proc/" + pid + "/comm", 4096);
  if (!comm) return "";
  std::string s = *comm;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Whether the listener answers an HTTP request.
bool AnswersHttp(const Listener& l) {
  sockaddr_storage ss{};
  socklen_t len;
  if (l.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(l.port));
    if (inet_pton(AF_INET6, l.addr.c_str(), &a->sin6_addr) != 1) return false;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(l.port));
    if (inet_pton(AF_INET, l.addr.c_str(), &a->sin_addr) != 1) return false;
    len = sizeof *a;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool http = false;
  timeval tv{0, kProbeMillis * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    const char req[] = "HEAD / HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == sizeof req - 1) {
      char buf[5];
      size_t got = 0;
      // The five bytes may come in pieces. A timeout, error or early close leaves got short, and
      // the listener counts as plain TCP.
      while (got < sizeof buf) {
        ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      http = got == sizeof buf && std::memcmp(buf, "HTTP/", 5) == 0;
    }
  }
  ::close(fd);
  return http;
}

// A listener keeps its answer: probed once per socket.
std::mutex probe_mu;
std::map<unsigned long, bool> probed;  // by inode; guarded by probe_mu

bool ProbeOnce(unsigned long inode, const Listener& l) {
  {
    std::lock_guard lock(probe_mu);
    if (auto it = probed.find(inode); it != probed.end()) return it->second;
  }
  // A probe can wait for its timeouts, so it runs without the lock. Two callers may then probe the
  // same new socket, and the later result replaces the earlier.
  bool http = AnswersHttp(l);
  std::lock_guard lock(probe_mu);
  // Closed sockets leave their entries behind; emptying the map bounds it at the cost of probing
  // again.
  if (probed.size() > 4096) probed.clear();
  probed[inode] = http;
  return http;
}

}  // namespace

std::string SpaceTag(const std::string& dir) { return kTagName + dir; }

void EndSpaceProcesses(const std::string& dir_prefix) {
  // A space's own directory is matched whole; a prefix ending in "/" matches every space under it.
  std::string needle = std::string(kTagName) + dir_prefix;
  // With the NUL, "/d/a" does not match "/d/ab"; without it, "/d/" matches both.
  if (!dir_prefix.ends_with('/')) needle.push_back('\0');
  auto tagged = [&] {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = readdir(proc)) {
      std::string pid = e->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      auto env = ReadFile("/proc/" + pid + "/environ", 1 << 20);
      if (env && (env->starts_with(needle) || env->find('\0' + needle) != std::string::npos)) {
        pids.push_back(static_cast<pid_t>(std::stol(pid)));
      }
    }
    closedir(proc);
    return pids;
  };
  // Each round scans again, so SIGKILL goes just to what is still there. The wait ends once
  // nothing is tagged, or after 20 pauses of 25 ms, half a second plus the scans.
  for (int sig : {SIGHUP, SIGKILL}) {
    auto pids = tagged();
    if (pids.empty()) return;
    for (pid_t pid : pids) kill(pid, sig);
    for (int i = 0; i < 20 && !tagged().empty(); ++i) usleep(25 * 1000);
  }
}

std::vector<sdk::PortInfo> ListeningPorts(const std::string& dir) {
  auto sockets = ListeningSockets();
  std::map<int, std::pair<sdk::PortInfo, unsigned long>> found;  // by port
  if (sockets.empty()) return {};
  const std::string tag = SpaceTag(dir);
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  while (dirent* e = readdir(proc)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!Tagged(pid, tag)) continue;
    std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      char target[64];
      ssize_t n = readlinkat(dirfd(fds), f->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      // A socket's descriptor links to text such as "socket:[12345]"; files and pipes fail the
      // pattern.
      if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
      auto s = sockets.find(inode);
      // The first holder of a port is kept, so a socket shared by forked processes, or a port open
      // on both IPv4 and IPv6, gives one entry.
      if (s == sockets.end() || found.count(s->second.port)) continue;
      sdk::PortInfo info;
      info.Port = s->second.port;
      info.PID = std::stol(pid);
      info.Process = Comm(pid);
      found[s->second.port] = {info, inode};
    }
    closedir(fds);
  }
  closedir(proc);
  std::vector<sdk::PortInfo> out;
  for (auto& [port, entry] : found) {
    entry.first.Scheme = ProbeOnce(entry.second, sockets[entry.second]) ? "http" : "tcp";
    out.push_back(entry.first);
  }
  return out;
}

}  // namespace tarvale::devserver
