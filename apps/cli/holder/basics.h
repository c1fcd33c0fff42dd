// What the session holder and its client both rely on: a clock that counts
// time asleep, the SHA-256 of a file, random names and the session IDs
// made from them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tarvale::holder {

// Seconds of CLOCK_BOOTTIME: a laptop's sleep shows as time gone by.
double BootSeconds();
// Lower-case hexadecimal SHA-256 of the file's bytes.
Result<std::string> FileSHA256(const std::string& path);
// `bytes` random bytes as hexadecimal; empty when none could be had.
std::string RandomHex(size_t bytes);
// What a holder makes for a session: 32 lower-case hexadecimal digits.
bool IsSessionID(std::string_view id);

}  // namespace tarvale::holder
