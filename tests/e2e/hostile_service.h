// A stand-in service that answers with whatever a test scripts, including
// what no honest service sends, and replies that never come.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/base/atomic_file.h"
#include "tests/support/loopback.h"

namespace tarvale::e2e {

// A reply that begins with this is sent without it, and then the
// connection stays open and silent until the client gives up.
inline const std::string kHold = "<hold>";

// Answers each request with what reply() returns for its head (the request
// line, then the header lines); the connection then closes (or, held, stays
// open). reply runs on the connection's own thread.
class HostileService {
 public:
  explicit HostileService(std::function<std::string(const std::string& head)> reply) : reply_(std::move(reply)) {
    fd_ = testing::ListenLoopback(&port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conns_.emplace_back([this, c] {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        std::string reply = reply_(head.substr(0, head.find("\r\n\r\n")));
        const bool hold = reply.rfind(kHold, 0) == 0;
        if (hold) reply.erase(0, kHold.size());
        (void)WriteAll(c, reply.data(), reply.size());
        if (!hold) ::shutdown(c, SHUT_WR);
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
      });
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::function<std::string(const std::string&)> reply_;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

inline std::string Reply(int status, const std::string& body, const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace tarvale::e2e
