// Events of the daemon's managers for whoever listens (GET /tunnels/events).
// A publisher never waits: each subscriber has a queue of 64 events, and one
// that does not keep up misses what does not fit.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarvale::daemon::events {

struct Event {
  std::string Type;
  std::string Data;  // JSON text
};

class Queue {
 public:
  static constexpr size_t kCapacity = 64;

  // False when the queue is full (the event is dropped).
  bool Offer(Event e);
  std::vector<Event> Drain();
  // Called, on the publisher's thread and outside any lock, when an event
  // lands in an empty queue.
  void SetOnReady(std::function<void()> fn);

 private:
  std::mutex mu_;  // guards events_, on_ready_
  std::deque<Event> events_;
  std::function<void()> on_ready_;
};

class Broker {
 public:
  struct Subscription {
    std::shared_ptr<Queue> queue;
    std::function<void()> unsubscribe;  // also drops what is still queued
  };
  Subscription Subscribe();
  void Publish(std::string type, std::string data_json);
  size_t Subscribers() const;

 private:
  mutable std::shared_mutex mu_;  // guards queues_
  std::unordered_set<std::shared_ptr<Queue>> queues_;
};

// A broker nobody subscribes to: where the events of a manager go whose
// owner gave it no broker (tests).
Broker& Nobody();

// "event: <type>\ndata: <json>\n\n"
std::string FormatSSE(const Event& e);

}  // namespace tarvale::daemon::events
