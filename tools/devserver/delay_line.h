// Holds every byte of a connection for a fixed time in each direction, as a
// long network path would, so that tests and benchmarks see a realistic
// round-trip time on loopback.
#pragma once

#include <chrono>
#include <memory>

#include "libs/base/error.h"

namespace tarvale::devserver {

class DelayLine {
 public:
  // Relays between outer (kept by the caller, open until this is destroyed)
  // and a new socket whose other end inner() is. Many chunks are in flight at
  // once: the delay adds latency without limiting throughput.
  static Result<std::unique_ptr<DelayLine>> Start(int outer, std::chrono::milliseconds delay);
  // Ends the inner side, delivers what is still on its way out (for a short
  // grace at most), then stops and joins the relay threads.
  ~DelayLine();
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  int inner() const { return inner_; }

 private:
  class Lane;

  DelayLine(int outer, int near, int inner, std::chrono::milliseconds delay);

  const std::chrono::milliseconds delay_;
  const int outer_;
  const int near_;              // our end of the pair
  const int inner_;             // the end given out
  std::unique_ptr<Lane> up_;    // outer to inner
  std::unique_ptr<Lane> down_;  // inner to outer
};

}  // namespace tarvale::devserver
