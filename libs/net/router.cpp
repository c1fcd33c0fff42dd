#include "libs/net/http_server.h"

#include <nlohmann/json.hpp>

#include "libs/base/strings.h"

namespace tarvale::net {
namespace {

// Drops empty pieces, so "/a//b/" and "/a/b" give the same segments in patterns and requests
// alike.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  for (auto& s : Split(path, "/")) {
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  std::string want = ToLower(name);
  // With repeated headers the first one wins.
  for (const auto& [k, v] : headers) {
    if (ToLower(k) == want) return v;
  }
  return "";
}

std::string HttpRequest::Query(std::string_view key) const {
  for (const auto& pair : Split(query, "&")) {
    auto eq = pair.find('=');
    std::string k = pair.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
    // Plus signs become blanks before percent-decoding; the other way round, an escaped "%2B"
    // would turn into a blank too.
    for (char& c : k) c = c == '+' ? ' ' : c;
    for (char& c : v) c = c == '+' ? ' ' : c;
    if (PercentDecode(k) == key) return PercentDecode(v);
  }
  return "";
}

void WriteJSON(ResponseWriter& w, int status, std::string_view json_text) {
  w.SetStatus(status);
  w.SetHeader("Content-Type", "application/json");
  w.Write(json_text);
}

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  // Building the object through the library escapes quotes and line breaks in the message.
  WriteJSON(w, status, nlohmann::json{{"error", std::string(message)}}.dump());
}

void Router::Handle(std::string method, std::string pattern, Handler handler) {
  routes_.push_back({std::move(method), Segments(pattern), std::move(handler)});
}

int Router::Match(HttpRequest& req, bool* path_known) const {
  // Match on raw segments so that an escaped "/" stays inside its segment.
  auto segs = Segments(req.path);
  if (path_known) *path_known = false;
  for (size_t r = 0; r < routes_.size(); ++r) {
    const auto& route = routes_[r];
    if (route.segments.size() != segs.size()) continue;
    std::map<std::string, std::string> params;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; ++i) {
      const auto& p = route.segments[i];
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        params[p.substr(1, p.size() - 2)] = PercentDecode(segs[i]);
      } else {
        match = p == segs[i];
      }
    }
    if (!match) continue;
    if (path_known) *path_known = true;
    if (route.method != req.method) continue;
    req.params = std::move(params);
    return static_cast<int>(r);
  }
  return -1;
}

void Router::operator()(HttpRequest& req, ResponseWriter& w) const {
  bool path_known = false;
  int r = Match(req, &path_known);
  if (r >= 0) {
    routes_[static_cast<size_t>(r)].handler(req, w);
  } else if (path_known) {
    WriteError(w, 405, "method not allowed");
  } else {
    WriteError(w, 404, "not found");
  }
}

}  // namespace tarvale::net
