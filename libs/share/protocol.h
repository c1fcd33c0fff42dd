// The sharing socket's protocol: one JSON object a line, in both directions;
// the reply that opens a channel carries the channel's sockets (SCM_RIGHTS).
//
//   → {"op":"open","api_url":U,"user":ID,"insecure":B,"space":ID,"stderr":"separate"|"merge"|"discard"}
//   ← {"ok":true} + the data socket (and the error socket when separate), or {"error":E}
//   → {"op":"pty","term":T,"cols":C,"rows":R}   ← {"ok":true} or {"error":E}
//   → {"op":"env","name":N,"value":V}          ← the same
//   → {"op":"exec","command":C} / {"op":"shell"} / {"op":"subsystem","name":N}
//   → {"op":"resize","cols":C,"rows":R}        (no answer)
//   ← {"exit":{"status":N}|{"signal":S}|{"error":E}}, once the channel ended
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "libs/base/error.h"

namespace tarvale::share {

// Longer lines end the connection: no request needs more.
inline constexpr size_t kMaxLine = 64 * 1024;

// Where the daemon listens for channel requests, beside its API socket:
// daemon.sock → daemon-share.sock.
std::string SocketFor(const std::string& daemon_socket);

// Writes one line, with fds attached when given. The fds stay the caller's.
Result<void> SendLine(int fd, const nlohmann::json& msg, const std::vector<int>& fds = {});

// Reads lines and the fds that come with them from one socket.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line as a JSON object. Fails on end of stream, a malformed or
  // overlong line, or when the whole line did not come within timeout
  // (unset: waits).
  Result<nlohmann::json> Next(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The fds received so far, now the caller's.
  std::vector<int> TakeFds();
  // Whether a whole line is already here (so a poll on the socket would miss it).
  bool HasLine() const;

 private:
  Result<void> Fill(std::optional<std::chrono::milliseconds> timeout);

  int fd_;
  std::string buf_;
  std::vector<int> fds_;
};

// A string field of a message, or "" when missing or not a string.
std::string Text(const nlohmann::json& msg, const char* key);
// An integer field, or fallback.
int Number(const nlohmann::json& msg, const char* key, int fallback);

}  // namespace tarvale::share
