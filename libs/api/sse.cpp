/*
 * Cuts a byte stream into lines and hands each finished event's payload to a callback. Feed joins
 * the pieces of a line across chunks in partial_, and Line holds the payload in pending_ until a
 * blank line delivers it. Both survive between Feed calls, so chunks must come in order.
 */
#include "libs/api/sse.h"

namespace tarvale::api {

const Error ErrTokenTooLong = Error::Sentinel("bufio.Scanner: token too long");

SSEReader::SSEReader(size_t max_line, std::function<bool(std::string_view)> on_payload)
    : max_line_(max_line), on_payload_(std::move(on_payload)) {}

Result<bool> SSEReader::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    // A line and its newline must fit in the reader's buffer of max_line_ bytes.
    if (partial_.size() + piece.size() >= max_line_) return Fail(ErrTokenTooLong);
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return true;
    }
    bool go_on;
    if (partial_.empty()) {
      go_on = Line(piece);
    } else {
      partial_.append(piece);
      go_on = Line(partial_);
      partial_.clear();
    }
    if (!go_on) return false;
    chunk.remove_prefix(nl + 1);
  }
  return true;
}

bool SSEReader::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.substr(0, 6) == "data: ") {
    pending_.assign(line.substr(6));
    return true;
  }
  if (line.empty() && !pending_.empty()) {
    std::string payload;
    // Emptying pending_ before the call keeps a second blank line from delivering the same payload
    // again.
    payload.swap(pending_);
    return on_payload_(payload);
  }
  return true;
}

}  // namespace tarvale::api
