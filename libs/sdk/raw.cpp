#include "libs/sdk/raw.h"

#include <nlohmann/json.hpp>

namespace tarvale::sdk::raw {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return pos;
}

size_t SkipString(std::string_view s, size_t pos) {
  // s[pos] == '"'
  for (++pos; pos < s.size(); ++pos) {
    if (s[pos] == '\\') {
      ++pos;
    } else if (s[pos] == '"') {
      return pos + 1;
    }
  }
  return std::string_view::npos;
}

std::string DecodeKey(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  try {
    return nlohmann::json::parse(quoted).get<std::string>();
  } catch (const std::exception&) {
    return std::string(quoted.substr(1, quoted.size() - 2));
  }
}

}  // namespace

size_t SkipValue(std::string_view s, size_t pos) {
  pos = SkipSpace(s, pos);
  if (pos >= s.size()) return std::string_view::npos;
  char c = s[pos];
  if (c == '"') return SkipString(s, pos);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (pos < s.size()) {
      char d = s[pos];
      if (d == '"') {
        pos = SkipString(s, pos);
        if (pos == std::string_view::npos) return pos;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return pos + 1;
      }
      ++pos;
    }
    return std::string_view::npos;
  }
  while (pos < s.size() && !IsSpace(s[pos]) && s[pos] != ',' && s[pos] != '}' && s[pos] != ']') ++pos;
  return pos;
}

std::string_view Trim(std::string_view s) {
  size_t a = SkipSpace(s, 0);
  size_t b = s.size();
  while (b > a && IsSpace(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::vector<std::pair<std::string, std::string_view>> ObjectMembers(std::string_view obj) {
  std::vector<std::pair<std::string, std::string_view>> out;
  obj = Trim(obj);
  if (obj.size() < 2 || obj.front() != '{') return out;
  size_t pos = 1;
  while (true) {
    pos = SkipSpace(obj, pos);
    if (pos >= obj.size() || obj[pos] != '"') return out;
    size_t key_end = SkipString(obj, pos);
    if (key_end == std::string_view::npos) return out;
    std::string key = DecodeKey(obj.substr(pos, key_end - pos));
    pos = SkipSpace(obj, key_end);
    if (pos >= obj.size() || obj[pos] != ':') return out;
    size_t start = SkipSpace(obj, pos + 1);
    size_t end = SkipValue(obj, start);
    if (end == std::string_view::npos) return out;
    out.emplace_back(std::move(key), obj.substr(start, end - start));
    pos = SkipSpace(obj, end);
    if (pos >= obj.size() || obj[pos] != ',') return out;
    ++pos;
  }
}

std::vector<std::string_view> ArrayElements(std::string_view arr) {
  std::vector<std::string_view> out;
  arr = Trim(arr);
  if (arr.size() < 2 || arr.front() != '[') return out;
  size_t pos = SkipSpace(arr, 1);
  if (pos < arr.size() && arr[pos] == ']') return out;
  while (true) {
    size_t start = SkipSpace(arr, pos);
    size_t end = SkipValue(arr, start);
    if (end == std::string_view::npos) return out;
    out.push_back(arr.substr(start, end - start));
    pos = SkipSpace(arr, end);
    if (pos >= arr.size() || arr[pos] != ',') return out;
    ++pos;
  }
}

}  // namespace tarvale::sdk::raw
