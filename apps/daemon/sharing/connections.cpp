#include "apps/daemon/sharing/connections.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>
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
  // The last dial's failure, while it stands for the next ones.
  Error failed;
  Clock::time_point failed_at;
};

namespace {

// What goes with an entry, moved out under the lock and ended without it: a
// connection's thread may be in a callback that takes the lock.
struct Gone {
  std::vector<std::shared_ptr<tunnel::SshConnection>> conns;
  std::vector<std::unique_ptr<tunnel::Channel>> spares;
  void Take(std::shared_ptr<tunnel::SshConnection>& conn, std::unique_ptr<tunnel::Channel>& spare) {
    if (spare) spares.push_back(std::move(spare));
    if (conn) conns.push_back(std::move(conn));
  }
  void End() {
    spares.clear();
    for (auto& c : conns) c->Close();
    conns.clear();
  }
};

}  // namespace

Connections::Connections(Deps deps) : deps_(std::move(deps)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Connections::~Connections() {
  Shutdown();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Connections::Shutdown() {
  Gone gone;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    for (auto& [key, e] : entries_) {
      gone.Take(e->conn, e->spare);
      e->spare_of = nullptr;
    }
    entries_.clear();
  }
  gone.End();
}

Result<std::shared_ptr<Connections::Entry>> Connections::entry(const std::string& key, const std::string& space_id) {
  std::lock_guard lock(mu_);
  if (shut_) return Fail(Error("the daemon is stopping"));
  auto& e = entries_[key];
  if (!e) e = std::make_shared<Entry>(space_id);
  ++e->users;  // from here on ReapIdle leaves it alone
  return e;
}

void Connections::Release(const std::string& account, const std::string& space_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(account + "/" + space_id);
  if (it == entries_.end()) return;
  --it->second->users;
  it->second->last_used = Clock::now();
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

size_t Connections::Live() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [key, e] : entries_) n += e->conn && e->conn->Alive();
  return n;
}

// The space's connection; a new one when there is none, it died, or it is
// the one the caller found dead.
Result<std::shared_ptr<tunnel::SshConnection>> Connections::connection(Entry& e, const tunnel::SshConnection* dead) {
  std::lock_guard dial(e.dial_mu);
  Gone gone;
  {
    std::lock_guard lock(mu_);
    if (e.conn && e.conn.get() != dead && e.conn->Alive()) return e.conn;
    // Whoever waited for the dial that just failed takes its answer.
    if (!e.failed.Empty() && Clock::now() - e.failed_at < deps_.failed_dial) return Fail(e.failed);
    gone.Take(e.conn, e.spare);
    e.spare_of = nullptr;
  }
  gone.End();
  auto made = deps_.dial(e.space_id);
  std::lock_guard lock(mu_);
  if (!made) {
    e.failed = made.error();
    e.failed_at = Clock::now();
    return Fail(made.error());
  }
  e.failed = Error();
  if (shut_) {
    gone.conns.push_back(std::move(*made));
    return Fail(Error("the daemon is stopping"));  // gone ends it once the lock is let go
  }
  deps_.logger->Info("shared connection open", {{"space_id", e.space_id}});
  e.conn = std::move(*made);
  e.last_used = Clock::now();
  return e.conn;
}

std::unique_ptr<tunnel::Channel> Connections::takeSpare(Entry& e, const tunnel::SshConnection* conn,
                                                        const tunnel::SessionOptions& opts) {
  std::unique_ptr<tunnel::Channel> spare;
  {
    std::lock_guard lock(mu_);
    // Opened with standard error apart: right for "separate", and for
    // "discard" once the lender closes the error socket.
    if (!e.spare || e.spare_of != conn || opts.stderr_mode == tunnel::SessionOptions::Stderr::kMerge) return nullptr;
    // A quiet connection may have died without a word: it proves itself
    // with a fresh open instead.
    if (Clock::now() - e.last_used > deps_.quiet) return nullptr;
    spare = std::move(e.spare);
    e.spare_of = nullptr;
  }
  pollfd p{spare->ExitFd(), POLLIN, 0};
  if (p.fd >= 0 && ::poll(&p, 1, 0) == 0) return spare;
  return nullptr;  // the server closed it meanwhile
}

// Opens a channel, giving up on a connection that does not answer in time:
// it is closed, so that the next attempt dials again.
Result<std::unique_ptr<tunnel::Channel>> Connections::openAnswered(tunnel::SshConnection& conn,
                                                                   const tunnel::SessionOptions& opts) {
  auto promise = std::make_shared<std::promise<Result<std::unique_ptr<tunnel::Channel>>>>();
  auto future = promise->get_future();
  conn.OpenSessionAsync(opts, [promise](Result<std::unique_ptr<tunnel::Channel>> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(deps_.answer) == std::future_status::ready) return future.get();
  deps_.logger->Warn("shared connection does not answer", {});
  conn.Close();  // the open fails with it; what it made goes with the promise
  return Fail(Error("the shared connection does not answer"));
}

void Connections::refill(const std::shared_ptr<Entry>& e, const std::shared_ptr<tunnel::SshConnection>& conn) {
  {
    std::lock_guard lock(mu_);
    if (e->spare || e->refilling || e->conn != conn || shut_) return;
    e->refilling = true;
  }
  std::weak_ptr<Entry> weak = e;
  const tunnel::SshConnection* of = conn.get();
  // Runs on the connection's thread, which never waits for mu_'s holders.
  // An entry it keeps alive past its removal holds no connection by then.
  conn->OpenSessionAsync({.stderr_mode = tunnel::SessionOptions::Stderr::kSeparate},
                         [this, weak, of](Result<std::unique_ptr<tunnel::Channel>> r) {
                           std::unique_ptr<tunnel::Channel> unused;  // goes after the lock
                           auto e = weak.lock();
                           if (!e) return;
                           std::lock_guard lock(mu_);
                           e->refilling = false;
                           if (!r) return;
                           if (e->conn.get() == of && !e->spare && !shut_) {
                             e->spare = std::move(*r);
                             e->spare_of = of;
                           } else {
                             unused = std::move(*r);
                           }
                         });
}

Result<std::unique_ptr<tunnel::Channel>> Connections::Open(const std::string& account, const std::string& space_id,
                                                           const tunnel::SessionOptions& opts) {
  auto e = entry(account + "/" + space_id, space_id);
  if (!e) return Fail(e.error());
  const tunnel::SshConnection* dead = nullptr;
  Error why;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = connection(**e, dead);
    if (!conn) {
      why = conn.error();
      break;
    }
    std::unique_ptr<tunnel::Channel> ch = takeSpare(**e, conn->get(), opts);
    if (!ch) {
      auto opened = openAnswered(**conn, opts);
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
    refill(*e, *conn);
    return ch;
  }
  Release(account, space_id);
  return Fail(why);
}

std::optional<std::chrono::milliseconds> Connections::ReapIdle() {
  uint64_t drained;
  (void)!::read(wake_fd_, &drained, sizeof drained);
  auto now = Clock::now();
  std::optional<Clock::time_point> next;
  Gone gone;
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
        if (e->conn) deps_.logger->Info("shared connection closed", {{"space_id", e->space_id}});
        gone.Take(e->conn, e->spare);
        it = entries_.erase(it);
        continue;
      }
      if (!next || due < *next) next = due;
      ++it;
    }
  }
  gone.End();
  if (!next) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(*next - now);
}

}  // namespace tarvale::daemon::sharing
