/*
 * Parses and prints flag values by the rules of Go's strconv and time packages, including the
 * wording of their errors. Integers and durations are both accumulated as unsigned 64-bit
 * magnitudes, checked against 2^63, and given their sign last, which lets the most negative int64
 * through without signed overflow. The parsers keep the original text beside the part still to be
 * read, so that an error quotes the full input. The formatters build durations from right to left,
 * prepending each part.
 */
#include "libs/cli/values.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "libs/base/strings.h"

namespace tarvale::cli {
namespace {

Error SyntaxError(std::string_view fn, std::string_view num) {
  return Errorf("strconv.{}: parsing {}: invalid syntax", fn, Quote(num));
}

Error RangeError(std::string_view fn, std::string_view num) {
  return Errorf("strconv.{}: parsing {}: value out of range", fn, Quote(num));
}

// Sets the bit that separates the cases in ASCII. Other characters may change as well, but none of
// them turns into a letter, so comparing the result with letters is sound.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Go's underscoreOK: underscores only between digits (a base prefix counts).
bool UnderscoreOk(std::string_view s) {
  // saw holds the kind of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. "0x_1f" passes; "1__0" fails at the
  // second underscore and "1_" at the final test.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64); errors name `fn` and quote `orig` like ParseInt does.
Result<uint64_t> ParseUint0(std::string_view s, std::string_view fn, std::string_view orig) {
  if (s.empty()) return Fail(SyntaxError(fn, orig));
  // UnderscoreOk needs the base prefix, which is about to be cut from s.
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // The length test sends a bare "0b" to the octal branch, where 'b' is rejected as a digit.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "017" is octal 15 and "08" is a syntax error. A lone "0" leaves no digits, so the loop is
      // skipped and the result is 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits: for base 10 it is 1844674407370955162.
  const uint64_t cutoff = kMax / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Fail(SyntaxError(fn, orig));
    }
    if (d >= base) return Fail(SyntaxError(fn, orig));
    if (n >= cutoff) return Fail(RangeError(fn, orig));
    n *= base;
    uint64_t n1 = n + d;
    // Unsigned addition wraps on overflow, so a sum smaller than n means the digit did not fit.
    if (n1 < n) return Fail(RangeError(fn, orig));
    n = n1;
  }
  if (underscores && !UnderscoreOk(s0)) return Fail(SyntaxError(fn, orig));
  return n;
}

// time's own quoting: non-ASCII and control bytes become \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The magnitude of the smallest int64, and one more than the largest; hence negative results may
// reach it and positive ones may not.
constexpr uint64_t kOneShl63 = uint64_t{1} << 63;

}  // namespace

Result<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(SyntaxError("ParseBool", s));
}

Result<int64_t> ParseGoInt(std::string_view s) {
  if (s.empty()) return Fail(SyntaxError("ParseInt", s));
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The sign is already removed, but s is passed along so that errors quote the input with it.
  auto un = ParseUint0(digits, "ParseInt", s);
  if (!un) return Fail(un.error());
  if (!neg && *un >= kOneShl63) return Fail(RangeError("ParseInt", s));
  if (neg && *un > kOneShl63) return Fail(RangeError("ParseInt", s));
  // Negates in unsigned arithmetic, because 2^63 has no positive int64 to negate.
  if (neg) return static_cast<int64_t>(~*un + 1);
  return static_cast<int64_t>(*un);
}

namespace {

// Nanoseconds in one unit of a Go duration; 0 for a name that is none.
uint64_t DurationUnit(std::string_view name) {
  // The microsecond appears twice because the micro sign and the Greek letter mu are different
  // characters that look alike.
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},       {"us", 1000},        {"\u00b5s", 1000},     {"\u03bcs", 1000},
      {"ms", 1000000}, {"s", 1000000000}, {"m", 60000000000}, {"h", 3600000000000},
  };

  for (const auto& [unit, ns] : kUnits) {
    if (unit == name) return ns;
  }
  return 0;
}

// Go's leadingFraction: the digits at the start of s as f / scale, those past
// what f can hold passed over; whether there were any. s loses them.
bool LeadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  // The caller passes f as 0 and scale as 1; ".25s" yields f = 25 and scale = 100. Digits beyond
  // the limit are consumed without changing either, so a long fraction loses precision instead of
  // failing.
  bool overflow = false;
  size_t j = 0;
  for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
    if (overflow) continue;
    if (f > (kOneShl63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
    if (y > kOneShl63) {
      overflow = true;
      continue;
    }
    f = y;
    scale *= 10;
  }
  s.remove_prefix(j);
  return j != 0;
}

}  // namespace

// Adds up terms of number and unit: "1h30m" is 3600000000000 + 1800000000000 ns. A sign is
// accepted just once, at the front.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(Error("time: invalid duration " + TimeQuote(orig))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; "-0" and "+0" arrive here as well.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Leading integer.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Tested before multiplying, so v * 10 plus a digit still fits in 64 bits and the exact
      // limit can be checked afterwards.
      if (v > kOneShl63 / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kOneShl63) return invalid();
    }
    const bool pre = i != 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      post = LeadingFraction(s, f, scale);
    }
    // "1.s" and ".5s" are valid, but a dot needs digits on at least one side.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, so "1h-5m" fails with the unknown unit "h-".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    if (u == 0) return Fail(Error("time: missing unit in duration " + TimeQuote(orig)));
    const std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = DurationUnit(unit_name);
    // Must precede the division below, which would otherwise divide by zero.
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + TimeQuote(unit_name) + " in duration " + TimeQuote(orig)));
    }
    if (v > kOneShl63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10 add 1800000000000 to v. The cast drops parts of a
      // nanosecond, so "0.5ns" becomes 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOneShl63) return invalid();
    }
    d += v;
    if (d > kOneShl63) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(~d + 1));
  if (d > kOneShl63 - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

namespace {

// Prepends the fraction v/10^prec without trailing zeros; returns v/10^prec.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  // Takes digits from the right and starts writing at the first nonzero one. With v = 1500 and
  // prec = 3, two zeros are skipped, ".5" is prepended and 1 is returned. A prec of 0 leaves out
  // untouched.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatGoDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  const bool neg = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  // Unsigned negation, so the smallest int64 also gets its correct magnitude.
  if (neg) u = ~u + 1;
  std::string out;
  // Below one second a single unit is used, the largest that leaves a nonzero whole part: 1500000
  // ns prints as "1.5ms".
  if (u < 1000000000) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    // 90500000000 ns becomes ".5s" with 90 left, then "30.5s", then "1m30.5s". Once a larger unit
    // is present the smaller ones are printed even when zero, as in "15m0s". Hours are the largest
    // unit, so a full day is "24h0m0s".
    out = "s";
    u = PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(out.begin(), 'm');
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

std::string FormatStringArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); i++) {
    if (i > 0) out += ',';
    const std::string& v = values[i];
    // encoding/csv's fieldNeedsQuotes.
    bool quote = !v.empty() && (v == "\\." || v.find_first_of(",\"\r\n") != std::string::npos ||
                                v[0] == ' ' || v[0] == '\t');
    // Empty strings are not quoted, so an empty list and a list of one empty string both print as
    // "[]".
    if (!quote) {
      out += v;
      continue;
    }
    out += '"';
    for (char c : v) {
      // CSV escapes a quote by doubling it: a"b becomes "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace tarvale::cli
