// The pool that runs many connections on a few threads. Each connection stays
// on the thread it was given, so its session is still touched by one thread
// only; that thread polls every fd its connections want at once and runs a
// round of each connection that has something to do.
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "libs/tunnel/ssh_connection_core.h"

namespace tarvale::tunnel {
namespace {

constexpr size_t kScratch = 4 * 1024 * 1024;  // as a connection's own read buffer
// A connection's own loop wakes at least this often; so does a pooled one.
constexpr auto kTick = std::chrono::seconds(1);

thread_local bool on_pool_thread = false;

}  // namespace

SshWorker::SshWorker()
    : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), scratch_(new char[kScratch]) {
  // Signals belong to the program's other threads.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

SshWorker::~SshWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
}

bool SshWorker::OnPoolThread() { return on_pool_thread; }

void SshWorker::Add(std::shared_ptr<SshConnection::Core> core) {
  ++load_;
  {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(core));
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void SshWorker::Run() {
  on_pool_thread = true;
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::shared_ptr<SshConnection::Core> core;
    bool due = true;  // a first round starts its loop
    Clock::time_point last;
    size_t first = 0, count = 0;  // its slice of the poll set
  };
  std::vector<Entry> entries;
  std::vector<pollfd> fds;
  while (true) {
    bool stopping;
    {
      std::lock_guard lock(mu_);
      for (auto& core : incoming_) entries.push_back({std::move(core)});
      incoming_.clear();
      stopping = stopping_;
    }
    if (stopping) break;
    auto now = Clock::now();
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->due) {
        it->last = now;
        if (!it->core->Turn()) {
          // Possibly the last owner: the connection may go right here.
          it = entries.erase(it);
          --load_;
          continue;
        }
      }
      ++it;
    }
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    bool busy = false;
    for (auto& e : entries) {
      e.first = fds.size();
      e.core->Wants(fds);
      e.count = fds.size() - e.first;
      busy |= e.core->Busy();
    }
    // A thread with no connection sleeps until one comes: an idle daemon does not wake.
    int timeout = busy ? 0 : entries.empty() ? -1 : static_cast<int>(std::chrono::milliseconds(kTick).count());
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      // Not expected with valid fds; a pause keeps a persistent failure from spinning.
      ::poll(nullptr, 0, 10);
    }
    if (fds[0].revents) {
      uint64_t drained;
      (void)!::read(wake_fd_, &drained, sizeof drained);
    }
    now = Clock::now();
    for (auto& e : entries) {
      e.due = e.core->Busy() || now - e.last >= kTick;
      for (size_t i = e.first; !e.due && i < e.first + e.count; ++i) e.due = fds[i].revents != 0;
    }
  }
  // The pool goes before its connections: they end here, on their thread.
  {
    std::lock_guard lock(mu_);
    for (auto& core : incoming_) entries.push_back({std::move(core)});
    incoming_.clear();
  }
  for (auto& e : entries) {
    e.core->Stop();  // on this thread it only asks
    while (e.core->Turn()) {
    }
  }
  entries.clear();
}

SshWorker& SshThreads::Impl::Pick() {
  return **std::min_element(workers.begin(), workers.end(),
                            [](const auto& a, const auto& b) { return a->Load() < b->Load(); });
}

SshThreads::SshThreads(int threads) : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < std::max(threads, 1); ++i) impl_->workers.push_back(std::make_unique<SshWorker>());
}

SshThreads::~SshThreads() = default;

}  // namespace tarvale::tunnel
