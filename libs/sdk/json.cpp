/*
 * Turns Json values into text, and text into values or Errors. Marshalling dumps with the library
 * and then rewrites a few characters byte by byte. The decode helpers parse, hand the tree and the
 * matching raw bytes to a callback, and convert the library's exceptions to Error values. They
 * work on void pointers, so the templates in json.h need only the forward declaration of the
 * library.
 */
#include "libs/sdk/json.h"

#include <nlohmann/json.hpp>

#include "libs/base/strings.h"
#include "libs/sdk/codec.h"
#include "libs/sdk/raw.h"

namespace tarvale::sdk {
namespace {

std::string GoEscape(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Two of the three UTF-8 bytes are skipped here, the third by the loop's own increment.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The library's exception in this program's words: no "[json.exception…]"
// prefix, and where a parse failed, the byte and what stood there.
Error DecodeError(const nlohmann::json::exception& e, std::string_view text) {
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    size_t at = parse->byte;  // 1-based
    // Position 0, a position past the end or blank text means the input ran out, so there is no
    // offending byte to quote.
    if (at == 0 || at > text.size() || text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error("unexpected end of JSON input");
    }
    char c = text[at - 1];
    if (c == '\0') return Error(fmt::format("invalid NUL byte at byte {} of the JSON input", at));
    return Error(fmt::format("invalid JSON: unexpected {} at byte {}", Quote(std::string_view(&c, 1)), at));
  }
  std::string what = e.what();
  // For example, "[json.exception.type_error.302] cannot unmarshal…" loses everything up to and
  // including "] ".
  if (what.rfind("[json.exception.", 0) == 0) {
    size_t close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return Error(what);
}

}  // namespace

// Outside strings the dump holds none of the escaped characters, so escaping the
// whole text only touches string contents.
std::string Marshal(const Json& j) {
  // The library's default handler would throw on invalid UTF-8, and nothing here catches that.
  return GoEscape(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string MarshalIndent(const Json& j, int indent) {
  return GoEscape(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(DecodeError(e, text));
  }
}

namespace detail {
Result<void> DecodeWith(std::string_view text, DecodeFn fn, void* out) {
  try {
    Json j = Json::parse(text);
    // Trimmed so that the span starts and ends with the value itself.
    fn(j, raw::Trim(text), out);
    return {};
  } catch (const nlohmann::json::exception& e) {
    return Fail(DecodeError(e, text));
  }
}

Result<void> DecodeListWith(std::string_view text, void* out, void (*resize)(void*, size_t),
                            void* (*at)(void*, size_t), DecodeFn fn) {
  try {
    Json j = Json::parse(text);
    // Returns before resize, so null leaves the list as the caller passed it.
    if (j.is_null()) return {};
    if (!j.is_array()) codec::TypeMismatch(j, "array");
    auto spans = raw::ArrayElements(text);
    // Sized once before at hands out element pointers, as growing the vector later could
    // invalidate them.
    resize(out, j.size());
    for (size_t i = 0; i < j.size(); ++i) fn(j[i], i < spans.size() ? spans[i] : std::string_view(), at(out, i));
    return {};
  } catch (const nlohmann::json::exception& e) {
    return Fail(DecodeError(e, text));
  }
}
}  // namespace detail

namespace codec {
void TypeMismatch(const Json& j, const char* want) {
  throw Json::type_error::create(302, std::string("cannot unmarshal ") + j.type_name() + " into a value of type " + want, &j);
}
}  // namespace codec

}  // namespace tarvale::sdk
