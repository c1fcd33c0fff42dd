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

// Readers for decoding records. Absent or null leaves `out` untouched; a value
// of the wrong type throws (callers decode inside Decode, which catches).
void Read(const Json& obj, const char* key, std::string& out);
void Read(const Json& obj, const char* key, bool& out);
void Read(const Json& obj, const char* key, int64_t& out);
void Read(const Json& obj, const char* key, double& out);
void Read(const Json& obj, const char* key, std::optional<std::string>& out);
void Read(const Json& obj, const char* key, Time& out);
void Read(const Json& obj, const char* key, std::optional<Time>& out);
void Read(const Json& obj, const char* key, std::vector<std::string>& out);

// Decodes text into T via `void FromJson(const Json&, T&)`, turning type and
// syntax errors into an Error.
template <typename T>
Result<T> Decode(std::string_view text);

// Writers for encoding records in key order.
void PutOmitEmpty(Json& obj, const char* key, const std::string& value);
void PutTime(Json& obj, const char* key, const Time& t);

namespace detail {
Result<void> DecodeWith(std::string_view text, void (*fn)(const Json&, void*), void* out);
}

template <typename T>
Result<T> Decode(std::string_view text) {
  T out{};
  auto r = detail::DecodeWith(
      text, [](const Json& j, void* p) { FromJson(j, *static_cast<T*>(p)); }, &out);
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace tarvale::sdk
