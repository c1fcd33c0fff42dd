#include "apps/daemon/events/broker.h"

namespace tarvale::daemon::events {

bool Queue::Offer(Event e) {
  std::function<void()> ready;
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= kCapacity) return false;
    events_.push_back(std::move(e));
    // Only the step from empty to one event signals; Drain takes everything, which arms the next
    // signal.
    if (events_.size() == 1) ready = on_ready_;
  }
  if (ready) ready();
  return true;
}

std::vector<Event> Queue::Drain() {
  std::lock_guard lock(mu_);
  std::vector<Event> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

void Queue::SetOnReady(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_ready_ = std::move(fn);
}

Broker::Subscription Broker::Subscribe() {
  auto q = std::make_shared<Queue>();
  {
    std::unique_lock lock(mu_);
    queues_.insert(q);
  }
  std::weak_ptr<Queue> weak = q;
  return {q, [this, weak] {
            auto q = weak.lock();
            if (!q) return;
            {
              std::unique_lock lock(mu_);
              queues_.erase(q);
            }
            // The queue has left the set by now, so no later Publish can refill it.
            q->SetOnReady(nullptr);
            (void)q->Drain();
          }};
}

void Broker::Publish(std::string type, std::string data_json) {
  std::shared_lock lock(mu_);
  for (const auto& q : queues_) (void)q->Offer(Event{type, data_json});
}

size_t Broker::Subscribers() const {
  std::shared_lock lock(mu_);
  return queues_.size();
}

Broker& Nobody() {
  static Broker nobody;
  return nobody;
}

std::string FormatSSE(const Event& e) { return "event: " + e.Type + "\ndata: " + e.Data + "\n\n"; }

}  // namespace tarvale::daemon::events
