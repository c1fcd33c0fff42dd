#include "apps/daemon/sharing/connections.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

namespace tarvale::daemon::sharing {

using Clock = std::chrono::steady_clock;

struct Connections::Entry {
  explicit Entry(std::string id) : space_id(std::move(id)) {}
  const std::string space_id;
  std::mutex dial_mu;  // one dial at a time for a space; never taken under mu_

  // The rest under Connections::mu_.
  std::shared_ptr<tunnel::SshConnection> conn;
  // A session channel opened ahead on conn, so that a request needs no
  // round trip to open one.
  std::unique_ptr<tunnel::Channel> spare;
  const tunnel::SshConnection* spare_of = nullptr;
  bool refilling = false;
  int users = 0;
  Clock::time_point last_used = Clock::now();
};

Connections::Connections(Deps deps) : deps_(std::move(deps)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Connections::~Connections() {
  std::map<std::string, std::shared_ptr<Entry>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(entries_);
  }
  // Closed with no lock held: a connection's thread may be in a callback
  // that takes it.
  for (auto& [id, e] : gone) {
    e->spare.reset();
    e->conn.reset();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::shared_ptr<Connections::Entry> Connections::entry(const std::string& space_id) {
  std::lock_guard lock(mu_);
  auto& e = entries_[space_id];
  if (!e) e = std::make_shared<Entry>(space_id);
  ++e->users;  // from here on the reaper leaves it alone
  return e;
}

void Connections::Release(const std::string& space_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(space_id);
  if (it == entries_.end()) return;
  --it->second->users;
  it->second->last_used = Clock::now();
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

size_t Connections::Live() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, e] : entries_) n += e->conn && e->conn->Alive();
  return n;
}

// The space's connection; a new one when there is none, it died, or it is
// the one the caller found dead.
Result<std::shared_ptr<tunnel::SshConnection>> Connections::connection(Entry& e, const tunnel::SshConnection* dead) {
  std::lock_guard dial(e.dial_mu);
  std::shared_ptr<tunnel::SshConnection> old;
  std::unique_ptr<tunnel::Channel> old_spare;
  {
    std::lock_guard lock(mu_);
    if (e.conn && e.conn.get() != dead && e.conn->Alive()) return e.conn;
    old = std::move(e.conn);
    old_spare = std::move(e.spare);
    e.spare_of = nullptr;
  }
  old_spare.reset();
  old.reset();
  auto made = deps_.dial(e.space_id);
  if (!made) return Fail(made.error());
  std::shared_ptr<tunnel::SshConnection> conn = std::move(*made);
  deps_.logger->Info("shared connection open", {{"space_id", e.space_id}});
  std::lock_guard lock(mu_);
  e.conn = conn;
  return conn;
}

std::unique_ptr<tunnel::Channel> Connections::takeSpare(Entry& e, const tunnel::SshConnection* conn,
                                                        const tunnel::SessionOptions& opts) {
  std::unique_ptr<tunnel::Channel> spare;
  {
    std::lock_guard lock(mu_);
    // Opened with standard error apart: right for "separate", and for
    // "discard" once the lender closes the error socket.
    if (!e.spare || e.spare_of != conn || opts.stderr_mode == tunnel::SessionOptions::Stderr::kMerge) return nullptr;
    spare = std::move(e.spare);
    e.spare_of = nullptr;
  }
  pollfd p{spare->ExitFd(), POLLIN, 0};
  if (p.fd >= 0 && ::poll(&p, 1, 0) == 0) return spare;
  return nullptr;  // the server closed it meanwhile
}

void Connections::refill(const std::shared_ptr<Entry>& e, const std::shared_ptr<tunnel::SshConnection>& conn) {
  {
    std::lock_guard lock(mu_);
    if (e->spare || e->refilling || e->conn != conn) return;
    e->refilling = true;
  }
  std::weak_ptr<Entry> weak = e;
  const tunnel::SshConnection* of = conn.get();
  // Runs on the connection's thread, which never waits for mu_'s holders.
  conn->OpenSessionAsync({.stderr_mode = tunnel::SessionOptions::Stderr::kSeparate},
                         [this, weak, of](Result<std::unique_ptr<tunnel::Channel>> r) {
                           std::unique_ptr<tunnel::Channel> unused;  // goes after the lock
                           auto e = weak.lock();
                           if (!e) return;
                           std::lock_guard lock(mu_);
                           e->refilling = false;
                           if (!r) return;
                           if (e->conn.get() == of && !e->spare) {
                             e->spare = std::move(*r);
                             e->spare_of = of;
                           } else {
                             unused = std::move(*r);
                           }
                         });
}

Result<std::unique_ptr<tunnel::Channel>> Connections::Open(const std::string& space_id,
                                                           const tunnel::SessionOptions& opts) {
  auto e = entry(space_id);
  const tunnel::SshConnection* dead = nullptr;
  Error why;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = connection(*e, dead);
    if (!conn) {
      why = conn.error();
      break;
    }
    std::unique_ptr<tunnel::Channel> ch = takeSpare(*e, conn->get(), opts);
    if (!ch) {
      auto opened = (*conn)->OpenSession(opts);
      if (opened) {
        ch = std::move(*opened);
      } else {
        why = opened.error();
        // A refusal on a live connection is the server's answer; a dead
        // connection is dialled again, once.
        if ((*conn)->Alive()) break;
        dead = conn->get();
        continue;
      }
    }
    refill(e, *conn);
    return ch;
  }
  Release(space_id);
  return Fail(why);
}

std::optional<std::chrono::milliseconds> Connections::ReapIdle() {
  uint64_t drained;
  (void)!::read(wake_fd_, &drained, sizeof drained);
  auto now = Clock::now();
  std::optional<Clock::time_point> next;
  std::vector<std::shared_ptr<Entry>> closing;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto& e = it->second;
      if (e->users > 0) {
        ++it;
        continue;
      }
      auto due = e->last_used + deps_.idle;
      if (!e->conn || !e->conn->Alive() || due <= now) {
        closing.push_back(e);
        it = entries_.erase(it);
        continue;
      }
      if (!next || due < *next) next = due;
      ++it;
    }
  }
  // Closed with no lock held, as in the destructor.
  for (auto& e : closing) {
    if (e->conn) deps_.logger->Info("shared connection closed", {{"space_id", e->space_id}});
  }
  closing.clear();
  if (!next) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(*next - now);
}

}  // namespace tarvale::daemon::sharing
