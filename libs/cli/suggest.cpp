/*
 * Picks the subcommand names to offer for a mistyped one. An available command qualifies when its
 * name is within a small edit distance of the typed word or begins with it, both compared without
 * regard to case, and the names come back in the order of the command list.
 */
#include <algorithm>

#include "libs/base/strings.h"
#include "libs/cli/command.h"
#include "libs/cli/internal.h"

namespace tarvale::cli {
namespace {

constexpr int kSuggestionsMinimumDistance = 2;

}  // namespace

int internal::Levenshtein(std::string_view a, std::string_view b, bool ignore_case) {
  std::string s(a), t(b);
  if (ignore_case) {
    s = ToLower(s);
    t = ToLower(t);
  }
  // Two rows of the edit table are enough, since a cell needs only its left, upper and diagonal
  // neighbours. "stauts" against "status" costs 2, because a swap of letters counts as two edits.
  std::vector<int> prev(t.size() + 1), cur(t.size() + 1);
  for (size_t j = 0; j <= t.size(); j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= s.size(); i++) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= t.size(); j++) {
      if (s[i - 1] == t[j - 1]) {
        cur[j] = prev[j - 1];
      } else {
        cur[j] = std::min({prev[j], cur[j - 1], prev[j - 1]}) + 1;
      }
    }
    std::swap(prev, cur);
  }
  return prev[t.size()];
}

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) const {
  std::vector<std::string> out;
  const std::string lower_typed = ToLower(typed);
  for (const auto& cmd : commands_) {
    if (!cmd->IsAvailableCommand()) continue;
    const std::string name = cmd->Name();
    if (internal::Levenshtein(typed, name, true) <= kSuggestionsMinimumDistance ||
        HasPrefix(ToLower(name), lower_typed)) {
      out.push_back(name);
    }
  }
  return out;
}

}  // namespace tarvale::cli
