// The daemon's log: one JSON object per line ("time", "level", "msg", then the
// record's attributes) on a file descriptor, normally standard output, which
// the starter appends to daemon.log. Safe to use from any thread.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvale::daemon::log {

enum class Level { kDebug, kInfo, kWarn, kError };

using Attr = std::pair<std::string_view, std::string>;

class Logger {
 public:
  explicit Logger(int fd, Level min = Level::kInfo) : fd_(fd), min_(min) {}

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  // The same with attributes put together at run time.
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs);
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }

 private:
  void write(const std::string& line);

  int fd_;
  Level min_;
  std::mutex mu_;  // one line at a time
};

// A logger that writes nowhere: what a manager logs when its owner gave it
// no log (tests), so that no caller asks whether there is one.
Logger& Discard();

// The line Log writes, without its newline; for tests and other sinks.
std::string FormatLine(std::string_view time, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs);

}  // namespace tarvale::daemon::log
