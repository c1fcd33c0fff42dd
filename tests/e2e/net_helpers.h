// Small network and process helpers the end-to-end tests share.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"

namespace tarvale::e2e {

// Gives the end-to-end tests loopback sockets, an HTTP fetch, polling and a child process whose
// output can be watched while it runs. A test picks a port with FreePort, starts a Background that
// uses it, and waits with Shows or Eventually instead of a fixed sleep. Background writes to a
// file rather than a pipe, so the whole output can be read again at any moment, also after Stop.
// The sockets opened here are close-on-exec, so a child started later does not keep a port taken.
inline constexpr const char* kSpace = "api-refactor";
inline constexpr const char* kSpaceID = "3b5d7f91-a2c4-4e6f-8a0b-c1d3e5f7a9b2";

// A loopback port free at this moment.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, which makes the kernel pick a port at bind; getsockname then reads the
  // choice back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Listens on 127.0.0.1:port; -1 when taken.
inline int Bind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the socket: keeping it open holds the port, closing it at once makes the call
  // a mere probe.
  return fd;
}

// Connects, sends nothing, and reads until the other side closes.
inline std::string ConnectAndRead(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // A refused connection and a peer that closes without writing both give "". Shutting down only
  // the sending half shows the peer end of input while its reply can still be read.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The body of http://127.0.0.1:port/hello.txt, or "" when it cannot be had.
inline std::string FetchHello(int port) {
  auto r = RunProcess({.argv = {"curl", "-sf", "--max-time", "5",
                                "http://127.0.0.1:" + std::to_string(port) + "/hello.txt"}});
  return r ? r->out : "";
}

// The limit is checked only between calls, so a slow condition can overrun it. The last call after
// the loop means that even a limit of zero tests the condition once.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Advancing by one counts overlapping matches too: "aa" is found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A process that runs for the length of a test, its output in a file.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& output)
      : output_(output) {
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Both streams share one descriptor and so one file offset: neither overwrites the other, and
    // writes land in the order they are made.
    auto pid = StartProcess(
        {.argv = argv, .env = env, .capture_output = false, .stdout_fd = out, .stderr_fd = out});
    ::close(out);
    EXPECT_TRUE(pid) << pid.error().Message();
    pid_ = pid ? *pid : -1;
  }
  ~Background() {
    if (pid_ > 0) Stop(SIGTERM);
  }
  std::string Output() const { return ReadFile(output_).value_or(""); }
  bool Shows(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    return Eventually([&] { return Output().find(text) != std::string::npos; }, limit);
  }
  // The exit status after the signal; -1 when it ended of a signal.
  int Stop(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the pid may be given to another process; -1 keeps the destructor from
    // signalling it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::string output_;
};

}  // namespace tarvale::e2e
