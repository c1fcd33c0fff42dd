#include "tools/devserver/stream.h"

#include <chrono>

namespace tarvale::devserver {
namespace {
// How long a stream stays silent before it checks that the peer is still there.
constexpr auto kKeepAlive = std::chrono::milliseconds(500);
}  // namespace

void StreamLog(Service& svc, net::ResponseWriter& w, const LogReader& read) {
  struct Counted {
    Service& svc;
    explicit Counted(Service& s) : svc(s) {
      std::lock_guard lock(svc.mu);
      ++svc.open_streams;
    }
    ~Counted() {
      std::lock_guard lock(svc.mu);
      --svc.open_streams;
    }
  } counted(svc);
  std::unique_lock lock(svc.mu);  // after `counted`, so released before it counts down
  int64_t limit = std::exchange(svc.state.scenario.drop_stream_after, 0);
  lock.unlock();

  w.SetStatus(200);
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  if (!w.Stream("")) return;
  size_t next = 0;
  int64_t sent = 0;
  lock.lock();
  for (;;) {
    auto batch = read(next);
    uint64_t seen = svc.changes;
    bool stopping = svc.stopping;
    lock.unlock();
    if (!batch) return;
    next += batch->payloads.size();
    for (const auto& payload : batch->payloads) {
      if (!w.Stream("data: " + payload + "\n\n")) return;
      if (++sent == limit) return;  // cut short by the scenario
    }
    if (batch->done || stopping) return;
    lock.lock();
    if (!svc.changed.wait_for(lock, kKeepAlive,
                              [&] { return svc.changes != seen || svc.stopping; })) {
      lock.unlock();
      // A comment line, ignored by readers, finds out whether the peer left.
      if (!w.Stream(": keep-alive\n\n")) return;
      lock.lock();
    }
  }
}

}  // namespace tarvale::devserver
