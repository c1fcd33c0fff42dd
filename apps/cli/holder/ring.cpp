#include "apps/cli/holder/ring.h"

#include <algorithm>

namespace tarvale::holder {

void OutputRing::Append(std::string_view bytes) {
  const size_t cap = data_.size();
  if (bytes.size() > cap) {
    // Counted, never held: offsets stay the shell's own.
    end_ += bytes.size() - cap;
    size_ = 0;
    bytes.remove_prefix(bytes.size() - cap);
  }
  while (!bytes.empty()) {
    const size_t at = static_cast<size_t>(end_ % cap);
    const size_t n = std::min(bytes.size(), cap - at);
    data_.replace(at, n, bytes.substr(0, n));
    bytes.remove_prefix(n);
    end_ += n;
    size_ = std::min(cap, size_ + n);
  }
}

std::string_view OutputRing::Read(uint64_t offset, size_t max) const {
  const size_t cap = data_.size();
  offset = std::max(offset, Begin());
  if (offset >= end_) return {};
  const size_t at = static_cast<size_t>(offset % cap);
  const size_t n = std::min({max, static_cast<size_t>(end_ - offset), cap - at});
  return std::string_view(data_).substr(at, n);
}

}  // namespace tarvale::holder
