#include "libs/sdk/json.h"

#include <nlohmann/json.hpp>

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
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Outside strings the dump holds none of the escaped characters, so escaping the
// whole text only touches string contents.
std::string Marshal(const Json& j) {
  return GoEscape(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string MarshalIndent(const Json& j, int indent) {
  return GoEscape(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

namespace {
const Json* Member(const Json& obj, const char* key) {
  if (!obj.is_object()) throw Json::type_error::create(302, "expected a JSON object", &obj);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

void Read(const Json& obj, const char* key, std::string& out) {
  if (const Json* v = Member(obj, key)) out = v->get<std::string>();
}
void Read(const Json& obj, const char* key, bool& out) {
  if (const Json* v = Member(obj, key)) out = v->get<bool>();
}
void Read(const Json& obj, const char* key, int64_t& out) {
  if (const Json* v = Member(obj, key)) {
    if (!v->is_number_integer()) throw Json::type_error::create(302, std::string("key \"") + key + "\": expected an integer", v);
    out = v->get<int64_t>();
  }
}
void Read(const Json& obj, const char* key, double& out) {
  if (const Json* v = Member(obj, key)) out = v->get<double>();
}
void Read(const Json& obj, const char* key, std::optional<std::string>& out) {
  if (const Json* v = Member(obj, key)) out = v->get<std::string>();
}
void Read(const Json& obj, const char* key, Time& out) {
  if (const Json* v = Member(obj, key)) {
    auto t = ParseRFC3339(v->get<std::string>());
    if (!t) throw Json::other_error::create(501, t.error().Message(), v);
    out = *t;
  }
}
void Read(const Json& obj, const char* key, std::optional<Time>& out) {
  if (Member(obj, key)) {
    Time t;
    Read(obj, key, t);
    out = t;
  }
}
void Read(const Json& obj, const char* key, std::vector<std::string>& out) {
  if (const Json* v = Member(obj, key)) out = v->get<std::vector<std::string>>();
}

void PutOmitEmpty(Json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

void PutTime(Json& obj, const char* key, const Time& t) { obj[key] = FormatRFC3339Nano(t); }

namespace detail {
Result<void> DecodeWith(std::string_view text, void (*fn)(const Json&, void*), void* out) {
  try {
    Json j = Json::parse(text);
    fn(j, out);
    return {};
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}
}  // namespace detail

}  // namespace tarvale::sdk
