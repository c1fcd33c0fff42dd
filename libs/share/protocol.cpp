#include "libs/share/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"

namespace tarvale::share {

std::string SocketFor(const std::string& daemon_socket) {
  const std::string suffix = ".sock";
  if (daemon_socket.size() > suffix.size() &&
      daemon_socket.compare(daemon_socket.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return daemon_socket.substr(0, daemon_socket.size() - suffix.size()) + "-share.sock";
  }
  return daemon_socket + "-share";
}

Result<void> SendLine(int fd, const nlohmann::json& msg, const std::vector<int>& fds) {
  constexpr size_t kMaxFds = 4;  // a channel passes two
  if (fds.size() > kMaxFds) return Fail(Error("too many descriptors for one line"));
  std::string line = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  size_t sent = 0;
  bool first = true;
  while (sent < line.size()) {
    iovec iov{line.data() + sent, line.size() - sent};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
    if (first && !fds.empty()) {
      mh.msg_control = control;
      mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&mh);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Errorf("send: {}", ErrnoText(errno)));
    sent += static_cast<size_t>(n);
    first = false;
  }
  return {};
}

LineReader::~LineReader() {
  for (int fd : fds_) ::close(fd);
}

std::vector<int> LineReader::TakeFds() { return std::exchange(fds_, {}); }

bool LineReader::HasLine() const { return buf_.find('\n') != std::string::npos; }

Result<void> LineReader::Fill(std::optional<std::chrono::milliseconds> timeout) {
  if (timeout) {
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout->count()));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return Fail(Error("no answer in time"));
    if (rc < 0) return Fail(Errorf("poll: {}", ErrnoText(errno)));
  }
  char data[16 * 1024];
  iovec iov{data, sizeof data};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd_, &mh, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      fds_.push_back(got);
    }
  }
  if (n < 0) return Fail(Errorf("receive: {}", ErrnoText(errno)));
  if (n == 0) return Fail(Error("connection closed"));
  buf_.append(data, static_cast<size_t>(n));
  return {};
}

Result<nlohmann::json> LineReader::Next(std::optional<std::chrono::milliseconds> timeout) {
  // One limit for the whole line, however it trickles in.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  while (!HasLine()) {
    if (buf_.size() > kMaxLine) return Fail(Error("line too long"));
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left->count() <= 0) return Fail(Error("no answer in time"));
    }
    if (auto r = Fill(left); !r) return Fail(r.error());
  }
  size_t end = buf_.find('\n');
  if (end > kMaxLine) return Fail(Error("line too long"));
  std::string line = buf_.substr(0, end);
  buf_.erase(0, end + 1);
  auto msg = nlohmann::json::parse(line, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return Fail(Error("malformed message"));
  return msg;
}

std::string Text(const nlohmann::json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int Number(const nlohmann::json& msg, const char* key, int fallback) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_number_integer()) return fallback;
  auto v = it->get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return fallback;
  return static_cast<int>(v);
}

}  // namespace tarvale::share
