// Matching what the user typed against listed records (spaces, manifests,
// catalogue entries): anything with ID, Name and Slug.
#pragma once

#include <string>
#include <vector>

#include "libs/base/strings.h"

namespace tarvale::commands {

template <typename T>
struct Match {
  const T* exact = nullptr;
  std::vector<const T*> candidates;
};

// The first slug or name equal in any case wins outright; otherwise every id
// prefix (exact case) and name prefix (any case) is a candidate.
template <typename T>
Match<T> matchReference(const std::vector<T>& items, const std::string& ref) {
  Match<T> out;
  std::string lower = ToLower(ref);
  for (const auto& item : items) {
    if (ToLower(item.Slug) == lower || ToLower(item.Name) == lower) return {&item, {}};
    if (HasPrefix(item.ID, ref) || HasPrefix(ToLower(item.Name), lower)) out.candidates.push_back(&item);
  }
  return out;
}

}  // namespace tarvale::commands
