// RSA keys made ahead of need, so that a connection to a space does not wait
// for one: the daemon's own tunnels and mounts and, over the socket, the
// client's commands take them. Each key is handed out once and forgotten;
// none is written anywhere.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "libs/base/error.h"

namespace tarvale::daemon::keys {

class Pool {
 public:
  using Generator = std::function<Result<std::string>()>;
  // Keeps `size` keys ready, made one at a time on a thread of low priority.
  explicit Pool(size_t size = 3, Generator generate = nullptr);
  ~Pool();  // waits for the key being made
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A ready key, or nothing when none is (the caller makes its own).
  std::optional<std::string> Take();
  size_t Ready() const;

 private:
  void Run(std::stop_token stop);

  const size_t size_;
  Generator generate_;
  mutable std::mutex mu_;  // guards keys_
  std::condition_variable_any wanted_;
  std::deque<std::string> keys_;
  std::jthread maker_;  // last: started once the rest is there
};

}  // namespace tarvale::daemon::keys
