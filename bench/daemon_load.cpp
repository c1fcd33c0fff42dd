// Load on the daemon's Unix socket, plain POSIX so that the measuring side
// costs little: many clients at once, hostile ones among them, and the
// latency of one client's requests in a row.
//
//   daemon_load burst  <socket> <clients> <rounds>   1,000 clients × rounds of GET /status at once
//   daemon_load abuse  <socket>                      malformed, oversized, silent and vanishing clients
//   daemon_load serial <socket> <requests>           one keep-alive connection; median and worst
//   daemon_load sse    <socket> <clients> <seconds>  event-stream clients: half vanish at once,
//                                                    half stall without reading, then all go
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// HTTP/1.1 keeps a connection open by default, so this request can be sent on the same socket
// again and again.
const std::string kStatus = "GET /status HTTP/1.1\r\nHost: daemon\r\n\r\n";

int Connect(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the zeroed array, which leaves the path terminated.
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    // Ends the whole program, so callers use the returned descriptor without a check.
    std::exit(1);
  }
  return fd;
}

// A whole reply: headers plus Content-Length bytes of body; its status.
int ReplyStatus(const std::string& buf, size_t* used) {
  auto end = buf.find("\r\n\r\n");
  // Zero means "not complete yet": the caller reads more and asks again, and *used stays as it
  // was.
  if (end == std::string::npos) return 0;
  size_t length = 0;
  auto cl = buf.find("Content-Length: ");
  // The number starts 16 characters on, the length of "Content-Length: ". A match past the blank
  // line belongs to the body and is ignored.
  if (cl != std::string::npos && cl < end) length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
  // With the blank line at offset 100 and a length of 20, the reply is whole at 124 bytes.
  if (buf.size() < end + 4 + length) return 0;
  *used = end + 4 + length;
  // The status follows "HTTP/1.1 ", nine characters; atoi stops at the space after it.
  return std::atoi(buf.c_str() + 9);
}

// Sends one request and reads its reply; the status (0 when the peer closed).
int Exchange(int fd, const std::string& request, std::string& buf) {
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 0;
  char chunk[4096];
  while (true) {
    size_t used = 0;
    // The buffer is tried before the first read, since it may hold bytes left over from an earlier
    // exchange on this connection.
    if (int status = ReplyStatus(buf, &used)) {
      buf.erase(0, used);
      return status;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Burst(const char* path, int clients, int rounds) {
  std::vector<int> fds;
  // All connections are opened before the clock starts, so the rate covers requests and replies
  // only.
  for (int i = 0; i < clients; ++i) fds.push_back(Connect(path));
  std::vector<std::string> bufs(clients);
  std::vector<Clock::time_point> sent(clients);
  double worst = 0;
  long ok = 0, bad = 0;
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    // Every client sends before any reply is read, which puts one request per connection in front
    // of the daemon at the same time.
    for (int i = 0; i < clients; ++i) {
      sent[i] = Clock::now();
      if (::write(fds[i], kStatus.data(), kStatus.size()) != static_cast<ssize_t>(kStatus.size())) ++bad;
    }
    std::vector<pollfd> pending;
    for (int fd : fds) pending.push_back({fd, POLLIN, 0});
    while (!pending.empty()) {
      // The 10 seconds start anew with each poll: the run gives up when no socket at all becomes
      // ready for that long, not when one round takes longer.
      if (::poll(pending.data(), pending.size(), 10000) <= 0) {
        std::fprintf(stderr, "burst: %zu replies missing after 10 s\n", pending.size());
        return 1;
      }
      // k moves on only past entries that stay. Erasing a finished one shifts the next into its
      // place, so advancing there would skip it.
      for (size_t k = 0; k < pending.size();) {
        if (!pending[k].revents) {
          ++k;
          continue;
        }
        // Entries leave pending in the order replies arrive, so k no longer matches the client
        // number; the descriptor leads back to the index of bufs and sent.
        size_t i = std::find(fds.begin(), fds.end(), pending[k].fd) - fds.begin();
        char chunk[4096];
        ssize_t n = ::read(fds[i], chunk, sizeof chunk);
        size_t used = 0;
        int status = 0;
        if (n > 0) {
          bufs[i].append(chunk, static_cast<size_t>(n));
          status = ReplyStatus(bufs[i], &used);
        }
        // A client is done for this round on a complete reply or on a closed or failed connection.
        // In the latter case status is still 0, which counts as bad.
        if (n <= 0 || status) {
          worst = std::max(worst, Ms(Clock::now() - sent[i]));
          (status == 200 ? ok : bad)++;
          if (status) bufs[i].erase(0, used);
          pending.erase(pending.begin() + static_cast<long>(k));
          continue;
        }
        // Part of a reply has arrived: it stays in bufs[i] and the socket is polled again.
        pending[k].revents = 0;
        ++k;
      }
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  std::printf("burst: %d clients x %d rounds: %ld ok, %ld failed, %.0f requests/s, worst %.1f ms\n", clients,
              rounds, ok, bad, ok / secs, worst);
  return bad == 0 ? 0 : 1;
}

int Abuse(const char* path) {
  std::vector<int> silent;
  // These stay open until after the last /status check, so every case below runs while the daemon
  // is holding 200 idle connections.
  for (int i = 0; i < 200; ++i) silent.push_back(Connect(path));  // connect and never send
  int failures = 0;
  struct Case {
    const char* name;
    std::string request;
    int want;
  } cases[] = {
      {"malformed request line", "BLAH\r\n\r\n", 400},
      {"bad header", "GET /status HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"oversized body", "POST /reload HTTP/1.1\r\nHost: d\r\nContent-Length: 2097152\r\n\r\n" +
                             std::string(2097152, 'x'), 413},
      {"body not JSON", "POST /reload HTTP/1.1\r\nHost: d\r\nContent-Length: 5\r\n\r\n{{{{{", 204},
      {"unknown route", "GET /nope HTTP/1.1\r\nHost: d\r\n\r\n", 404},
  };
  // Each round makes five cases and one vanishing client, so 100 rounds give the 600 hostile
  // requests printed at the end.
  for (int round = 0; round < 100; ++round) {
    for (const auto& c : cases) {
      int fd = Connect(path);
      std::string buf;
      int status = Exchange(fd, c.request, buf);
      ::close(fd);
      // An oversized body may be cut off before it is all written: the
      // connection closing is an answer too.
      if (status != c.want && !(c.want == 413 && status == 0)) {
        // Each mismatch is counted, but only the first round prints its details, to keep a
        // repeated failure from flooding the output.
        if (round == 0) std::fprintf(stderr, "abuse: %s: status %d, want %d\n", c.name, status, c.want);
        ++failures;
      }
    }
    // Vanishing mid-request: half a request, then gone.
    int fd = Connect(path);
    (void)!::write(fd, "GET /sta", 8);
    ::close(fd);
  }
  int fd = Connect(path);
  std::string buf;
  // A well-formed request on a new connection, with the silent clients still attached, shows
  // whether the daemon goes on answering others.
  int after = Exchange(fd, kStatus, buf);
  ::close(fd);
  for (int s : silent) ::close(s);
  std::printf("abuse: 200 silent clients, 600 hostile requests, %d unexpected replies; /status after: %d\n",
              failures, after);
  return failures == 0 && after == 200 ? 0 : 1;
}

int Serial(const char* path, int n) {
  int fd = Connect(path);
  // Shared by all exchanges on the connection, so that bytes read beyond one reply count towards
  // the next.
  std::string buf;
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    if (Exchange(fd, kStatus, buf) != 200) {
      std::fprintf(stderr, "serial: request %d failed\n", i);
      return 1;
    }
    ms.push_back(Ms(Clock::now() - t));
  }
  ::close(fd);
  // Percentiles are read by position in the sorted times: for 1,000 requests the median is index
  // 500 and p99 index 990.
  std::sort(ms.begin(), ms.end());
  std::printf("serial: %d requests on one connection: median %.3f ms, p99 %.3f ms, worst %.3f ms\n", n,
              ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
  return 0;
}

int Sse(const char* path, int clients, int seconds) {
  const std::string request = "GET /tunnels/events HTTP/1.1\r\nHost: daemon\r\n\r\n";
  std::vector<int> stalled;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  int vanished = 0;
  // Each pass opens and drops another clients / 2 connections, then pauses 200 ms, so the vanished
  // total grows with the duration.
  while (Clock::now() < end) {
    for (int i = 0; i < clients / 2; ++i) {
      int fd = Connect(path);
      (void)!::write(fd, request.data(), request.size());
      ::close(fd);  // gone before the first event
      ++vanished;
    }
    // Fills up on the first pass only; the descriptors are kept, so later passes find the count
    // reached.
    while (static_cast<int>(stalled.size()) < clients / 2) {
      int fd = Connect(path);
      (void)!::write(fd, request.data(), request.size());
      stalled.push_back(fd);  // never read
    }
    ::usleep(200000);
  }
  // The stalled half goes all at once, and the status request follows directly behind it.
  for (int fd : stalled) ::close(fd);
  int fd = Connect(path);
  std::string buf;
  int after = Exchange(fd, kStatus, buf);
  ::close(fd);
  std::printf("sse: %d clients vanished, %zu stalled for %d s; /status after: %d\n", vanished, stalled.size(),
              seconds, after);
  return after == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // With fewer than two arguments the mode stays empty, matches nothing and falls through to the
  // usage text.
  std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "burst" && argc == 5) return Burst(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "abuse" && argc == 3) return Abuse(argv[2]);
  if (mode == "serial" && argc == 4) return Serial(argv[2], std::atoi(argv[3]));
  if (mode == "sse" && argc == 5) return Sse(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: daemon_load burst|abuse|serial <socket> …\n");
  return 2;
}
