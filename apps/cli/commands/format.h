// Small text helpers shared by the commands.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/rfc3339.h"

namespace tarvale::commands {

// Every text that came from the service or a peer passes through one of these
// before it reaches the terminal: control characters become U+FFFD.
std::string safe(std::string_view text);
// The same for multi-line text (transcripts, errors): line feeds and tabs stay.
std::string safeText(std::string_view text);
// The first eight characters of an id (the whole id when shorter).
std::string shortID(std::string_view id);
// At most n bytes: longer text becomes its first n−1 bytes and "…".
std::string truncate(std::string_view text, size_t n);
// Local "YYYY-MM-DD HH:MM:SS".
std::string timeCell(const Time& t);
// "—" for an empty text.
std::string orDash(std::string_view text);

}  // namespace tarvale::commands
