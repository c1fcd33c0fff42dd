/*
 * Implements cancellation as a tree of shared states, each with its own stop source, reason and
 * effective deadline. Child links a new state to its parent through a stop callback, so a Stop
 * runs down to the descendants and hands them its reason. No timer watches a deadline: Err, or
 * Done and Wait through it, notices that it has passed and calls Stop.
 */
#include "libs/base/context.h"

namespace tarvale {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  std::stop_source source;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::mutex mu;  // guards cv waits and `reason`
  std::condition_variable_any cv;
  Error reason;
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> link;

  void Stop(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (source.stop_requested()) return;
      reason = why;
    }
    // Called without mu held: request_stop runs the children's callbacks on this thread, and they
    // lock this same mu to read reason. The reason is set first, so whoever sees the stop finds
    // it.
    source.request_stop();
    cv.notify_all();
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::Child(std::optional<std::chrono::steady_clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = state_->deadline;
  // The earlier deadline wins: with 5 s left on the parent, WithTimeout(10 s) still ends after 5
  // s, and WithTimeout(2 s) after 2 s.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  // A strong pointer would sit inside the child's own link and keep the child alive for ever.
  std::weak_ptr<State> weak = child;
  std::weak_ptr<State> parent = state_;
  // If the parent has already stopped, the callback runs inside emplace and the child starts out
  // stopped.
  child->link.emplace(state_->source.get_token(), std::function<void()>([weak, parent]() {
                        auto c = weak.lock();
                        auto p = parent.lock();
                        if (!c) return;
                        Error why = ErrCanceled;
                        if (p) {
                          std::lock_guard lock(p->mu);
                          if (!p->reason.Empty()) why = p->reason;
                        }
                        c->Stop(why);
                      }));
  return Context(child);
}

Context Context::WithCancel() const { return Child(std::nullopt); }
Context Context::WithTimeout(std::chrono::steady_clock::duration d) const {
  return Child(std::chrono::steady_clock::now() + d);
}
Context Context::WithDeadline(std::chrono::steady_clock::time_point deadline) const {
  return Child(deadline);
}

void Context::Cancel() const { state_->Stop(ErrCanceled); }

bool Context::Done() const { return !Err().Empty(); }

Error Context::Err() const {
  if (state_->source.stop_requested()) {
    std::lock_guard lock(state_->mu);
    return state_->reason;
  }
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    state_->Stop(ErrDeadlineExceeded);
    std::lock_guard lock(state_->mu);
    return state_->reason;
  }
  return Error();
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  return state_->deadline;
}

std::stop_token Context::Token() const { return state_->source.get_token(); }

bool Context::Wait(std::chrono::steady_clock::duration d) const {
  auto until = std::chrono::steady_clock::now() + d;
  bool capped = false;
  // With 3 s left, Wait(10 s) sleeps for 3 s at most and then returns false.
  if (state_->deadline && *state_->deadline < until) {
    until = *state_->deadline;
    capped = true;
  }
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return state_->source.stop_requested(); });
  }
  if (capped) Err();  // marks the deadline as the reason once it has passed
  return !Done();
}

}  // namespace tarvale
