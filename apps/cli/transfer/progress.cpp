/*
 * Formats transfer figures as one line of text and redraws that line in place on a descriptor.
 * Start and Update record the counts and pass through a time limit to Draw, which builds the text
 * with progressLine. Finish skips that limit and ends the line. Nothing here locks, so threads
 * sharing a meter must serialise their calls.
 */
#include "apps/cli/transfer/progress.h"

#include <fmt/format.h>

#include <algorithm>

#include "libs/base/atomic_file.h"

namespace tarvale::transfer {

std::string humanBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so 2048 TiB prints as "2048.0 TiB"; 1536 bytes give "1.5 KiB".
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string progressLine(const std::string& name, uint64_t done, uint64_t total,
                         std::chrono::milliseconds elapsed, int width) {
  const double seconds = static_cast<double>(elapsed.count()) / 1000;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  // An empty transfer counts as 100%, which also avoids dividing by zero.
  const int pct = total ? static_cast<int>(std::min<uint64_t>(done, total) * 100 / total) : 100;
  std::string tail = fmt::format("  {} / {}  {:3}%", humanBytes(done), humanBytes(total), pct);
  if (rate >= 1) {
    tail += fmt::format("  {}/s", humanBytes(static_cast<uint64_t>(rate)));
    if (done < total) {
      // Adding 0.5 rounds to the nearest second: 6 MiB left at 2 MiB/s gives "0:03 left".
      const auto left = static_cast<uint64_t>(static_cast<double>(total - done) / rate + 0.5);
      tail += fmt::format("  {}:{:02} left", left / 60, left % 60);
    }
  }
  // The name gives way first; the counters never wrap the line.
  const int room = std::max(8, width - 1 - static_cast<int>(tail.size()));
  // A remote file's name may hold escape sequences: none reaches the terminal.
  std::string label;
  for (unsigned char c : name) label += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  if (static_cast<int>(label.size()) > room) {
    // Keeps the name's end, one byte short of room for the ellipsis, then skips UTF-8 continuation
    // bytes so no character is cut in half.
    size_t from = label.size() - static_cast<size_t>(room - 1);
    while (from < label.size() && (static_cast<unsigned char>(label[from]) & 0xC0) == 0x80) ++from;
    label = "…" + label.substr(from);
  }
  return label + tail;
}

ProgressMeter::ProgressMeter(int fd, int width) : fd_(fd), width_(width > 0 ? width : 80) {}

ProgressMeter::~ProgressMeter() {
  if (any_) (void)WriteAll(fd_, "\n", 1);
}

void ProgressMeter::Start(const std::string& name, uint64_t total) {
  name_ = name;
  total_ = total;
  Update(done_);
}

void ProgressMeter::Update(uint64_t done) {
  done_ = done;
  if (Clock::now() - drawn_ >= std::chrono::milliseconds(200)) Draw();
}

void ProgressMeter::Draw() {
  drawn_ = Clock::now();
  any_ = true;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(drawn_ - started_);
  // The closing escape erases what a longer previous line left behind.
  std::string line = "\r" + progressLine(name_, done_, total_, elapsed, width_) + "\x1b[K";
  (void)WriteAll(fd_, line.data(), line.size());
}

void ProgressMeter::Finish() {
  if (!any_) return;
  Draw();
  (void)WriteAll(fd_, "\n", 1);
  // Keeps the destructor from adding a second line feed.
  any_ = false;
}

}  // namespace tarvale::transfer
