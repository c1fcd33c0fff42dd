// JSON plumbing shared by the service records: Go-compatible encoding and
// lenient decoding (unknown keys ignored, missing or null keys left empty).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "libs/base/error.h"
#include "libs/base/rfc3339.h"

namespace tarvale::sdk {

using Json = nlohmann::ordered_json;

// Compact encoding as the service expects it: <, > and & written as \u003c,
// \u003e, \u0026 (as are U+2028 and U+2029), invalid UTF-8 replaced.
std::string Marshal(const Json& j);
// Same, indented by `indent` spaces per level, one key or element per line.
std::string MarshalIndent(const Json& j, int indent);

// Parses text; syntax errors become Error values.
Result<Json> Parse(std::string_view text);

// Decodes text into T via `void FromJson(const Json&, std::string_view raw, T&)`
// (raw: the value's own bytes), turning type and syntax errors into an Error.
template <typename T>
Result<T> Decode(std::string_view text);
// Decodes a JSON array of T (null gives an empty list).
template <typename T>
Result<std::vector<T>> DecodeList(std::string_view text);

namespace detail {
using DecodeFn = void (*)(const Json&, std::string_view, void*);
Result<void> DecodeWith(std::string_view text, DecodeFn fn, void* out);
Result<void> DecodeListWith(std::string_view text, void* out, void (*resize)(void*, size_t),
                            void* (*at)(void*, size_t), DecodeFn fn);
}  // namespace detail

template <typename T>
Result<T> Decode(std::string_view text) {
  T out{};
  auto r = detail::DecodeWith(
      text, [](const Json& j, std::string_view raw, void* p) { FromJson(j, raw, *static_cast<T*>(p)); },
      &out);
  if (!r) return Fail(r.error());
  return out;
}

template <typename T>
Result<std::vector<T>> DecodeList(std::string_view text) {
  std::vector<T> out;
  auto r = detail::DecodeListWith(
      text, &out, [](void* v, size_t n) { static_cast<std::vector<T>*>(v)->resize(n); },
      [](void* v, size_t i) -> void* { return &(*static_cast<std::vector<T>*>(v))[i]; },
      [](const Json& j, std::string_view raw, void* p) { FromJson(j, raw, *static_cast<T*>(p)); });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace tarvale::sdk

// Declares the codec functions of a record (defined with TARVALE_SDK_CODEC).
#define TARVALE_SDK_DECLARE_CODEC(Type)        \
  ::tarvale::sdk::Json ToJson(const Type& v); \
  void FromJson(const ::tarvale::sdk::Json& j, std::string_view raw, Type& v);
