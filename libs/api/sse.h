// The event-stream line reader: one JSON payload per "data: " line, a blank
// line ends an event. Pure, so it is tested and measured without a socket.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tarvale::api {

inline constexpr size_t kSpaceStreamMaxLine = 64 * 1024;
inline constexpr size_t kRunStreamMaxLine = 4 * 1024 * 1024;

// The error of a line longer than the limit.
extern const Error ErrTokenTooLong;

class SSEReader {
 public:
  // on_payload gets each completed event's payload; false stops the stream.
  SSEReader(size_t max_line, std::function<bool(std::string_view payload)> on_payload);

  // Consumes a chunk of the body. Returns false once the handler asked to stop.
  Result<bool> Feed(std::string_view chunk);

 private:
  bool Line(std::string_view line);

  size_t max_line_;
  std::function<bool(std::string_view)> on_payload_;
  std::string partial_;  // the current line so far
  std::string pending_;  // the last data payload of the current event
};

}  // namespace tarvale::api
