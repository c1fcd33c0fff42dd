#include "apps/daemon/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "libs/base/rfc3339.h"

namespace tarvale::daemon::log {
namespace {

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

std::string formatLine(std::string_view time, Level level, std::string_view msg, const Attr* begin,
                       const Attr* end) {
  // The ordered variant keeps insertion order; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["time"] = time;
  j["level"] = LevelName(level);
  j["msg"] = msg;
  // Assignment by key means that a repeated attribute name, or one called "msg", replaces the
  // earlier value.
  for (const Attr* a = begin; a != end; ++a) j[std::string(a->first)] = a->second;
  // Invalid UTF-8 (a path, a peer's text) must not cost the line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string FormatLine(std::string_view time, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  return formatLine(time, level, msg, attrs.begin(), attrs.end());
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  if (level < min_) return;
  write(formatLine(FormatRFC3339Nano(Time::Now()), level, msg, attrs.data(), attrs.data() + attrs.size()) + "\n");
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < min_) return;
  write(FormatLine(FormatRFC3339Nano(Time::Now()), level, msg, attrs) + "\n");
}

Logger& Discard() {
  static Logger nowhere(-1);
  return nowhere;
}

void Logger::write(const std::string& line) {
  if (fd_ < 0) return;
  std::lock_guard lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tarvale::daemon::log
