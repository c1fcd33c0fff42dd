// Declarative JSON codecs for records. A record type gets a Schema
// specialisation listing (key, member, omit-when-empty) in key order; encoding
// and decoding follow from the member types. Include only from .cpp files.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/rfc3339.h"
#include "libs/sdk/json.h"
#include "libs/sdk/raw.h"

namespace tarvale::sdk::codec {

inline constexpr bool kOmitEmpty = true;

// One row of a Schema: the JSON key and the member it is read from and written to. Holding a
// member pointer lets one table serve both encoding and decoding.
template <typename R, typename M>
struct Field {
  const char* key;
  M R::*member;
  // Affects encoding only; decoding treats a missing key the same for every field.
  bool omit_empty = false;
};

template <typename R, typename M>
Field(const char*, M R::*, bool) -> Field<R, M>;
template <typename R, typename M>
Field(const char*, M R::*) -> Field<R, M>;

// Specialise with `static constexpr auto fields = std::make_tuple(Field{...}, ...);`
template <typename T>
struct Schema;

// True once Schema<T> is specialised with a fields table. The specialisation must come before the
// first use of T in a codec template, or T is taken for something other than a Record.
template <typename T>
concept Record = requires { Schema<T>::fields; };

// Records whose Schema lives in another file expose ToJson/FromJson instead.
template <typename T>
concept External = !Record<T> && requires(const T& v, T& out, const Json& j, std::string_view raw) {
  { ToJson(v) } -> std::same_as<Json>;
  FromJson(j, raw, out);
};

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};
template <typename T> struct IsMap : std::false_type {};
template <typename T> struct IsMap<std::map<std::string, T>> : std::true_type {};

// Whether decoding T needs the raw text (some member, however deep, is raw).
template <typename M>
constexpr bool NeedsRaw() {
  if constexpr (std::is_same_v<M, RawJSON>) {
    return true;
  } else if constexpr (IsOptional<M>::value || IsVector<M>::value || IsMap<M>::value) {
    return NeedsRaw<typename M::value_type>();
  } else if constexpr (External<M>) {
    return true;  // unknown inside: keep the spans
  } else if constexpr (Record<M>) {
    return std::apply(
        [](const auto&... f) {
          return (NeedsRaw<std::remove_cvref_t<decltype(std::declval<M>().*(f.member))>>() || ... || false);
        },
        Schema<M>::fields);
  } else {
    return false;
  }
}

template <typename M>
bool IsEmptyValue(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<M, int64_t> || std::is_same_v<M, double>) {
    return v == 0;
  } else if constexpr (std::is_same_v<M, Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<M, RawJSON>) {
    return v.Empty();
  } else if constexpr (IsOptional<M>::value) {
    // Only the lack of a value counts; an optional holding 0, false or "" is not empty.
    return !v.has_value();
  } else if constexpr (IsVector<M>::value || IsMap<M>::value) {
    return v.empty();
  } else {
    return false;  // a nested record is never empty
  }
}

// Declared ahead because EncodeValue and EncodeRecord call each other for nested records.
template <typename T>
Json EncodeRecord(const T& v);

template <typename M>
Json EncodeValue(const M& v) {
  if constexpr (std::is_same_v<M, Time>) {
    return FormatRFC3339Nano(v);
  } else if constexpr (std::is_same_v<M, RawJSON>) {
    if (v.Empty()) return nullptr;
    return Json::parse(v.text);
  } else if constexpr (IsOptional<M>::value) {
    if (!v) return nullptr;
    return EncodeValue(*v);
  } else if constexpr (IsVector<M>::value) {
    // Starts as an array so that an empty vector gives [] and not null.
    Json out = Json::array();
    for (const auto& e : v) out.push_back(EncodeValue(e));
    return out;
  } else if constexpr (IsMap<M>::value) {
    Json out = Json::object();
    // std::map iterates in key order, so the members come out sorted.
    for (const auto& [k, e] : v) out[k] = EncodeValue(e);
    return out;
  } else if constexpr (Record<M>) {
    return EncodeRecord(v);
  } else if constexpr (External<M>) {
    return ToJson(v);
  } else {
    return Json(v);
  }
}

template <typename T>
Json EncodeRecord(const T& v) {
  Json j = Json::object();
  // The comma fold visits fields left to right and Json keeps insertion order, so keys appear as
  // the Schema lists them. Both branches are void to give the conditional one type.
  std::apply(
      [&](const auto&... f) {
        ((f.omit_empty && IsEmptyValue(v.*(f.member)) ? void() : void(j[f.key] = EncodeValue(v.*(f.member)))),
         ...);
      },
      Schema<T>::fields);
  return j;
}

[[noreturn]] void TypeMismatch(const Json& j, const char* want);

template <typename T>
void DecodeRecord(const Json& j, std::string_view raw, T& out);

// Go's rules: null leaves the value as it is; a value of the wrong type fails.
template <typename M>
void DecodeValue(const Json& j, std::string_view raw, M& out) {
  // Tested before the type, so null neither clears a set optional nor stores the text null in a
  // RawJSON.
  if (j.is_null()) return;
  if constexpr (std::is_same_v<M, std::string>) {
    if (!j.is_string()) TypeMismatch(j, "string");
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!j.is_boolean()) TypeMismatch(j, "bool");
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<M, int64_t>) {
    // A number with a fraction or exponent is parsed as a float, so 1.0 fails here although it is
    // whole.
    if (!j.is_number_integer()) TypeMismatch(j, "int64");
    // The library holds parsed non-negative integers as unsigned. 9223372036854775808 is one above
    // INT64_MAX and would turn negative in get<int64_t>, so it is rejected.
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) TypeMismatch(j, "int64");
    out = j.get<int64_t>();
  } else if constexpr (std::is_same_v<M, double>) {
    if (!j.is_number()) TypeMismatch(j, "float64");
    out = j.get<double>();
  } else if constexpr (std::is_same_v<M, Time>) {
    if (!j.is_string()) TypeMismatch(j, "time");
    auto t = ParseRFC3339(j.get_ref<const std::string&>());
    // Thrown as a library exception so that the catch in DecodeWith turns it into an Error like a
    // type mismatch.
    if (!t) throw Json::other_error::create(501, t.error().Message(), &j);
    out = *t;
  } else if constexpr (std::is_same_v<M, RawJSON>) {
    // The span keeps the original spacing and number spelling; dump re-encodes the parsed value
    // when no span was passed.
    out.text = raw.empty() ? j.dump() : std::string(raw);
  } else if constexpr (IsOptional<M>::value) {
    // Replaces a held value with a fresh one, so nothing of the old value shows through where the
    // JSON leaves keys out.
    out.emplace();
    DecodeValue(j, raw, *out);
  } else if constexpr (IsVector<M>::value) {
    if (!j.is_array()) TypeMismatch(j, "array");
    using E = typename M::value_type;
    std::vector<std::string_view> spans;
    if constexpr (NeedsRaw<E>()) spans = raw::ArrayElements(raw);
    // Clearing first gives every element default members; without it, keys missing from the JSON
    // would keep the values of earlier elements.
    out.clear();
    out.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) DecodeValue(j[i], i < spans.size() ? spans[i] : std::string_view(), out[i]);
  } else if constexpr (IsMap<M>::value) {
    if (!j.is_object()) TypeMismatch(j, "object");
    using E = typename M::mapped_type;
    std::vector<std::pair<std::string, std::string_view>> spans;
    if constexpr (NeedsRaw<E>()) spans = raw::ObjectMembers(raw);
    for (const auto& [k, e] : j.items()) {
      std::string_view span;
      for (const auto& [sk, sv] : spans) {
        if (sk == k) span = sv;
      }
      // out[k] creates the entry before decoding, so {"a":null} adds "a" with a default value.
      // Entries already in the map are kept.
      DecodeValue(e, span, out[k]);
    }
  } else if constexpr (Record<M>) {
    DecodeRecord(j, raw, out);
  } else if constexpr (External<M>) {
    FromJson(j, raw, out);
  } else {
    // The condition depends on M, so it fires only when decoding is instantiated for a member type
    // with no branch above.
    static_assert(sizeof(M) == 0, "unsupported member type");
  }
}

template <typename T>
void DecodeRecord(const Json& j, std::string_view raw, T& out) {
  if (!j.is_object()) TypeMismatch(j, "object");
  std::vector<std::pair<std::string, std::string_view>> spans;
  if constexpr (NeedsRaw<T>()) spans = raw::ObjectMembers(raw);
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          // Keys match by exact case. A missing key leaves the member at whatever value it already
          // had, which is how default member initialisers survive.
          auto it = j.find(field.key);
          if (it == j.end()) return;
          std::string_view span;
          for (const auto& [k, v] : spans) {
            if (k == field.key) span = v;  // the last duplicate wins, as in the parsed tree
          }
          DecodeValue(*it, span, out.*(field.member));
        };
        (one(f), ...);
      },
      Schema<T>::fields);
}

}  // namespace tarvale::sdk::codec

// Defines ToJson and FromJson for a record with a Schema specialisation.
#define TARVALE_SDK_CODEC(Type)                                                              \
  [[maybe_unused]] ::tarvale::sdk::Json ToJson(const Type& v) {                               \
    return ::tarvale::sdk::codec::EncodeRecord(v);                                            \
  }                                                                                          \
  [[maybe_unused]] void FromJson(const ::tarvale::sdk::Json& j, std::string_view raw, Type& v) { \
    ::tarvale::sdk::codec::DecodeRecord(j, raw, v);                                     \
  }
