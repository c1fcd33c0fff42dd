// RFC 3339 timestamps with fractional seconds, kept with their UTC offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tarvale {

// A point in time plus the UTC offset it was written with. The zero value is
// 0001-01-01T00:00:00Z, the value of an absent timestamp.
struct Time {
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;

  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  static Time Now() { return FromSystem(std::chrono::system_clock::now()); }
  std::chrono::system_clock::time_point ToSystem() const;
  // Same instant in the local time zone (offset from the TZ database).
  Time Local() const;
  Time Add(std::chrono::nanoseconds d) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
  friend bool operator<(const Time& a, const Time& b) {
    return a.unix_seconds < b.unix_seconds || (a.unix_seconds == b.unix_seconds && a.nanos < b.nanos);
  }
};

// Parses "2006-01-02T15:04:05[.frac](Z|±hh:mm)".
Result<Time> ParseRFC3339(std::string_view text);
// Formats with the fractional part trimmed of trailing zeros (none when zero), in
// the time's own offset ("Z" for UTC).
std::string FormatRFC3339Nano(const Time& t);
// "YYYY-MM-DD HH:MM:SS" in the time's own offset.
std::string FormatDateTime(const Time& t);
// Local time the way Go prints a time value:
// "2006-01-02 15:04:05.999999999 -0700 MST" (fraction only when non-zero).
std::string FormatLocalLong(const Time& t);

}  // namespace tarvale
