/*
 * Converts between RFC 3339 text, the system clock and a Time, which holds UTC seconds,
 * nanoseconds and a display offset. Parsing checks fixed columns, then ranges, then turns the
 * civil date into a day count and subtracts the offset; formatting adds the offset back and runs
 * the inverse day conversion. The two date functions must stay exact inverses, or a parsed time
 * would print as another date. Seconds are floored, not truncated, so that nanos stays
 * non-negative before 1970.
 */
#include "libs/base/rfc3339.h"

#include <ctime>

#include <fmt/format.h>

#include "libs/base/strings.h"

namespace tarvale {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so January and February count to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. 1970-01-01 has y = 1969, era 4, yoe 369, doy 306 and doe 135080,
  // and 4 * 146097 + 135080 - 719468 is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  // Shifting negative values first makes the division round down, so doe stays within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March: doy 306 gives mp 10, which becomes January, day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be in 1..12, since it indexes the table.
unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Accepts digits only, with no sign or blank; after a failure out may be unset or hold a partial
// number.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::string Format(const Time& t, bool nano) {
  int64_t local = t.unix_seconds + t.offset_seconds;
  // Rounds down for times before 1970: local = -1 gives day -1 and second 86399, which is
  // 1969-12-31 23:59:59.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  Civil c = CivilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                nano ? 'T' : ' ', secs / 3600, secs / 60 % 60, secs % 60);
  if (!nano) return out;
  if (t.nanos) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000", then "005".
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is split off so that both fields divide a positive number: -12600 prints as
    // "-03:30".
    int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    out += fmt::format("{}{:02}:{:02}", t.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

}  // namespace

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  // Floors as well: ns = -1 becomes second -1 with nanos 999999999.
  t.unix_seconds = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  t.nanos = static_cast<int32_t>(ns - t.unix_seconds * 1000000000);
  return t;
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

Time Time::Local() const {
  Time t = *this;
  time_t secs = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // If the conversion fails, the offset already held stays.
  if (localtime_r(&secs, &tm)) t.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = *this;
  // The remainder has the sign of d, so with nanos in range one carry or borrow is enough:
  // 200000000 plus -300 ms gives -100000000, then 900000000 in the second before.
  int64_t total = static_cast<int64_t>(nanos) + d.count() % 1000000000;
  t.unix_seconds += d.count() / 1000000000;
  if (total < 0) {
    total += 1000000000;
    --t.unix_seconds;
  } else if (total >= 1000000000) {
    total -= 1000000000;
    ++t.unix_seconds;
  }
  t.nanos = static_cast<int32_t>(total);
  return t;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return Fail(Errorf("parsing time {} as RFC 3339: invalid format", Quote(s))); };
  int year, month, day, hour, minute, second;
  // The order matters: the length test comes before any direct index, and 20 is the 19 fixed
  // characters plus at least one for the zone.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  // The month test must precede DaysIn. A leap second written as 60 is refused.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysIn(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return Fail(Errorf("parsing time {}: value out of range", Quote(s)));
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    // The first digit weighs 100 million ns; after nine digits scale is 0, so further digits are
    // accepted but dropped.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The length is tested before the colon is read.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  // Local fields minus the offset give UTC: 01:00:00+01:00 on 1970-01-01 is 3600 - 3600 = 0.
  t.unix_seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                   offset;
  t.nanos = static_cast<int32_t>(nanos);
  t.offset_seconds = offset;
  return t;
}

std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }

std::string FormatLocalLong(const Time& t) {
  time_t secs = static_cast<time_t>(t.unix_seconds);
  struct tm tm {};
  localtime_r(&secs, &tm);
  Time local = t;
  local.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
  std::string out = Format(local, false);
  // Format leaves out the fraction in this mode, so it is added here. A non-zero nanos has a
  // non-zero digit, which ends the trimming loop.
  if (t.nanos) {
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int off = local.offset_seconds < 0 ? -local.offset_seconds : local.offset_seconds;
  out += fmt::format(" {}{:02}{:02} {}", local.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60,
                     tm.tm_zone ? tm.tm_zone : "");
  return out;
}
std::string FormatDateTime(const Time& t) { return Format(t, false); }

}  // namespace tarvale
