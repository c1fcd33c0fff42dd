// The two event streams: space provisioning progress and run output.
#include <nlohmann/json.hpp>

#include "libs/api/client.h"
#include "libs/base/strings.h"
#include "libs/api/sse.h"
#include "libs/api/transport.h"

namespace tarvale::api {

// Returns success both when the body ends and when on_payload asks to stop. A transport failure, a
// status other than 200 or an over-long line gives an error.
Result<void> Client::stream(const std::string& path, size_t max_line,
                            const std::function<bool(std::string_view)>& on_payload) {
  Request req = newRequest("GET", path);
  req.accept = "text/event-stream";
  SSEReader reader(max_line, on_payload);
  Error read_error;
  auto status = sseClient->Stream(req, [&](std::string_view chunk) {
    auto more = reader.Feed(chunk);
    if (!more) {
      // The callback can only answer with a bool, so the reader's error is kept here while false
      // ends the transfer; it is returned after the status checks.
      read_error = more.error();
      return false;
    }
    return *more;
  });
  if (!status) return Fail(Errorf("sse connect: {}", status.error()));
  if (*status != 200) return Fail(Errorf("sse stream: unexpected status {}", *status));
  if (!read_error.Empty()) return Fail(read_error);
  return {};
}

Result<void> Client::StreamEvents(const std::string& id,
                                  const std::function<bool(const sdk::ProgressEvent&)>& handler) {
  if (baseURL.empty()) return Fail(errNoServer);
  return stream("/api/spaces/" + PathEscape(id) + "/events", kSpaceStreamMaxLine, [&](std::string_view payload) {
    auto ev = sdk::Decode<sdk::ProgressEvent>(payload);
    return !ev || handler(*ev);  // undecodable events are skipped
  });
}

Result<void> Client::StreamRunEvents(const std::string& id,
                                     const std::function<bool(const sdk::RunEvent&)>& handler) {
  // Takes lines of up to 4 MiB rather than the 64 KiB of space events: a payload of 100,000 bytes
  // passes here but would end StreamEvents with ErrTokenTooLong.
  return stream("/api/runs/" + PathEscape(id) + "/events", kRunStreamMaxLine, [&](std::string_view payload) {
    auto ev = sdk::Decode<sdk::RunEvent>(payload);
    return !ev || handler(*ev);
  });
}

}  // namespace tarvale::api
