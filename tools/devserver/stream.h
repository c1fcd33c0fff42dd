// Server-sent event streams over an event log held in the state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/devserver/service.h"

namespace tarvale::devserver {

struct LogRead {
  std::vector<std::string> payloads;  // JSON texts from the requested index on
  bool done = false;                  // nothing will follow them
};
// Reads a log from an index, under the service mutex; nothing when the log is
// gone (replaced by a new provisioning, say).
using LogReader = std::function<std::optional<LogRead>(size_t from)>;

// Replays the log, then follows it until it is done, the peer leaves, the
// scenario cuts it short or the server shuts down. Called without the mutex;
// never holds it while writing.
void StreamLog(Service& svc, net::ResponseWriter& w, const LogReader& read);

}  // namespace tarvale::devserver
