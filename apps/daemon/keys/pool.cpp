#include "apps/daemon/keys/pool.h"

#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "libs/tunnel/ssh.h"

namespace tarvale::daemon::keys {

Pool::Pool(size_t size, Generator generate)
    : size_(size), generate_(generate ? std::move(generate) : Generator(tunnel::PendingKey::Generate)),
      maker_([this](std::stop_token stop) { Run(stop); }) {}

Pool::~Pool() {
  maker_.request_stop();
  wanted_.notify_all();
  if (maker_.joinable()) maker_.join();
  std::lock_guard lock(mu_);
  for (auto& k : keys_) OPENSSL_cleanse(k.data(), k.size());
}

std::optional<std::string> Pool::Take() {
  std::optional<std::string> key;
  {
    std::lock_guard lock(mu_);
    if (keys_.empty()) return std::nullopt;
    key = std::move(keys_.front());
    keys_.pop_front();
  }
  wanted_.notify_one();
  return key;
}

size_t Pool::Ready() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

void Pool::Run(std::stop_token stop) {
  // Making keys is never urgent: whatever else runs here goes first. (On
  // Linux a nice value holds for the one thread.)
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
  int failures = 0;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      // Full: no wake-up until a key is taken.
      wanted_.wait(lock, stop, [&] { return keys_.size() < size_; });
      if (stop.stop_requested()) return;
    }
    auto key = generate_();
    if (!key) {
      // Nothing to gain by trying at once again; callers make their own.
      std::unique_lock lock(mu_);
      wanted_.wait_for(lock, stop, std::chrono::seconds(std::min(60, 1 << std::min(failures++, 6))),
                       [] { return false; });
      continue;
    }
    failures = 0;
    std::lock_guard lock(mu_);
    keys_.push_back(std::move(*key));
  }
}

}  // namespace tarvale::daemon::keys
