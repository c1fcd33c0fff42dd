/*
 * Prepares text, ids and times for terminal output, passing raw text through SanitizeControls.
 */
#include "apps/cli/commands/format.h"

#include "libs/base/strings.h"

namespace tarvale::commands {

std::string safe(std::string_view text) { return SanitizeControls(text); }

std::string safeText(std::string_view text) { return SanitizeControls(text, Controls::kText); }

std::string shortID(std::string_view id) { return safe(id.substr(0, 8)); }

std::string truncate(std::string_view raw, size_t n) {
  std::string text = safe(raw);
  if (text.size() <= n) return text;
  // For n = 0, n - 1 would wrap to the largest size_t and keep the whole text.
  return text.substr(0, n == 0 ? 0 : n - 1) + "…";
}

std::string timeCell(const Time& t) { return FormatDateTime(t.Local()); }

std::string orDash(std::string_view text) { return text.empty() ? "—" : safe(text); }

}  // namespace tarvale::commands
