// Cancellation and deadlines for long-lived tasks, after Go's context package.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "libs/base/error.h"

namespace tarvale {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A cheap, copyable handle. Cancelling a context cancels its children, never
// its parent. A deadline is checked lazily and by Wait.
class Context {
 public:
  static Context Background();
  Context WithCancel() const;
  Context WithTimeout(std::chrono::steady_clock::duration d) const;
  Context WithDeadline(std::chrono::steady_clock::time_point deadline) const;

  void Cancel() const;
  bool Done() const;
  // Empty Error while not done.
  Error Err() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  std::stop_token Token() const;
  // Sleeps up to d; returns false when the context ended first.
  bool Wait(std::chrono::steady_clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context Child(std::optional<std::chrono::steady_clock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

}  // namespace tarvale
