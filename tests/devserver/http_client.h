// A small HTTP/1.1 client over a plain POSIX socket, so the tests reach the
// development service the way the real client does, byte stream and all.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvale::devserver::testing {

struct Response {
  int status = 0;
  std::string content_type;
  std::string body;
  nlohmann::json Json() const;  // null when the body is not JSON
};

struct StreamResult {
  int status = 0;
  std::string content_type;
  std::vector<std::string> payloads;  // "data: " payloads, one per event
  bool closed_by_server = false;      // false when we hung up first
};

class HttpClient {
 public:
  explicit HttpClient(uint16_t port) : port_(port) {}
  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& token = "") const;
  // Reads events until the server ends the stream or `max_events` arrived (0: none,
  // just the headers), then hangs up.
  StreamResult Stream(const std::string& target, const std::string& token,
                      size_t max_events = std::numeric_limits<size_t>::max()) const;

 private:
  int Connect() const;
  std::string Head(const std::string& method, const std::string& target, const std::string& token,
                   size_t body_size) const;
  uint16_t port_;
};

}  // namespace tarvale::devserver::testing
