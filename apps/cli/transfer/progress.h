// A transfer's progress on a terminal: one line redrawn in place with the
// bytes done, the rate and the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarvale::transfer {

// The line without its carriage return: name, "3.1 MiB / 10.0 MiB", the
// share done, the rate over the whole transfer and the time left at that
// rate (left out while nothing has moved yet).
std::string progressLine(const std::string& name, uint64_t done, uint64_t total,
                         std::chrono::milliseconds elapsed, int width);

// "512 B", "1.5 KiB", "12.0 MiB", "3.2 GiB".
std::string humanBytes(uint64_t n);

class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // Draws on fd, a terminal `width` columns wide.
  ProgressMeter(int fd, int width);
  // Ends a line left unfinished (a failed transfer), so that what follows
  // starts on a line of its own.
  ~ProgressMeter();
  ProgressMeter(ProgressMeter&&) = default;

  // A new item (a file of a tree, or the one file): its name and, for a
  // tree, the whole tree's size. Bytes count on from where they are.
  void Start(const std::string& name, uint64_t total);
  // Bytes done in total; redrawn at most five times a second.
  void Update(uint64_t done);
  void Add(uint64_t more) { Update(done_ + more); }
  // A last draw and a line feed, once something was drawn or done.
  void Finish();

 private:
  void Draw();

  int fd_;
  int width_;
  std::string name_;
  uint64_t total_ = 0, done_ = 0;
  Clock::time_point started_ = Clock::now(), drawn_{};
  bool any_ = false;
};

}  // namespace tarvale::transfer
