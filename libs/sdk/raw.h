// Raw JSON values and a scanner that finds the exact bytes of members.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvale::sdk {

// A JSON value kept undecoded, byte for byte as received. Empty = absent.
struct RawJSON {
  std::string text;
  bool Empty() const { return text.empty() || text == "null"; }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

namespace raw {

// Index just past the JSON value starting at or after pos (leading white
// space skipped); npos when the text is malformed.
size_t SkipValue(std::string_view s, size_t pos);
// The value without surrounding white space.
std::string_view Trim(std::string_view s);
// Members of an object as (decoded key, raw value) pairs; empty when not an object.
std::vector<std::pair<std::string, std::string_view>> ObjectMembers(std::string_view obj);
// Elements of an array as raw values; empty when not an array.
std::vector<std::string_view> ArrayElements(std::string_view arr);

}  // namespace raw
}  // namespace tarvale::sdk
