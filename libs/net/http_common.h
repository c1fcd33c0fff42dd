// What the two HTTP servers share; includes Beast, so for libs/net's .cpp
// files only.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <utility>
#include <vector>

#include "libs/net/http_server.h"

namespace tarvale::net::detail {

// The parsed request in the router's terms; takes the body over.
inline HttpRequest ToHttpRequest(boost::beast::http::request<boost::beast::http::string_body>& msg) {
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body());
  return req;
}

// The status line and headers of a streamed reply, which ends when the
// connection closes.
inline std::string StreamHead(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  namespace http = boost::beast::http;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  return head + "Connection: close\r\n\r\n";
}

}  // namespace tarvale::net::detail
