#include "apps/cli/commands/format.h"

namespace tarvale::commands {

std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

std::string truncate(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n == 0 ? 0 : n - 1)) + "…";
}

std::string timeCell(const Time& t) { return FormatDateTime(t.Local()); }

std::string orDash(std::string_view text) { return text.empty() ? "—" : std::string(text); }

}  // namespace tarvale::commands
