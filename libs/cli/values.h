// Go-compatible parsing and formatting of flag values (strconv, time).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace tarvale::cli {

// strconv.ParseBool; the error text is Go's.
Result<bool> ParseGoBool(std::string_view s);
// strconv.ParseInt(s, 0, 64): base prefixes and underscores as Go accepts them.
Result<int64_t> ParseGoInt(std::string_view s);
// time.ParseDuration.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view s);
// time.Duration.String, e.g. "15m0s", "1.5s", "0s".
std::string FormatGoDuration(std::chrono::nanoseconds d);
// pflag's rendering of a string array: "[a,b]" with CSV quoting.
std::string FormatStringArray(const std::vector<std::string>& values);

}  // namespace tarvale::cli
