// The most recent output of a shell, addressed by its offset since the
// shell started: what a client that comes back has not seen yet is read from
// here, as long as it was not pushed out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvale::holder {

class OutputRing {
 public:
  explicit OutputRing(size_t capacity) : data_(capacity, '\0') {}
  void Append(std::string_view bytes);
  uint64_t Begin() const { return end_ - size_; }  // the oldest offset still held
  uint64_t End() const { return end_; }            // one past the newest
  // Up to max bytes from offset (raised to Begin() when older); empty at End().
  std::string_view Read(uint64_t offset, size_t max) const;

 private:
  std::string data_;
  uint64_t end_ = 0;
  size_t size_ = 0;
};

}  // namespace tarvale::holder
