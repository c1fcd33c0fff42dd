// A small HTTP/1.1 server (plain or TLS) with a router, for the daemon's local
// API and the development service. One thread per connection: handlers may
// block, and streaming replies (server-sent events) simply keep writing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/net/websocket.h"

namespace tarvale::net {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path plus query
  std::string path;    // still percent-encoded
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::map<std::string, std::string> params;  // path parameters, percent-decoded
  std::string remote;                          // peer address
  int peer_uid = -1;  // the loopback peer's user, when ServerOptions::peer_owner asks for it

  std::string Header(std::string_view name) const;  // case-insensitive, "" when absent
  std::string Query(std::string_view key) const;    // decoded, "" when absent
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetStatus(int status) = 0;
  virtual void SetHeader(std::string name, std::string value) = 0;
  // Buffered body, sent with Content-Length when the handler returns.
  virtual void Write(std::string_view data) = 0;
  // Sends the status and headers now (the body then ends when the connection
  // closes) and this chunk right away. False once the peer is gone.
  virtual bool Stream(std::string_view data) = 0;
  // Answers a WebSocket upgrade request and hands the connection over to the
  // returned pipe, which must be destroyed before the handler returns. Fails
  // (with nothing sent) when the request is no upgrade or a reply was started.
  virtual Result<std::unique_ptr<WebSocketPipe>> UpgradeWebSocket();
};

using Handler = std::function<void(HttpRequest&, ResponseWriter&)>;

// Routes "METHOD /path/{param}/rest" patterns; unknown paths get 404 and known
// paths with another method 405, both with a JSON {"error": …} body.
class Router {
 public:
  void Handle(std::string method, std::string pattern, Handler handler);
  void operator()(HttpRequest& req, ResponseWriter& w) const;
  // The position, in the order of Handle, of the route that takes req (its
  // path parameters then set in req), or -1; path_known tells a path that
  // only another method takes (405) from an unknown one (404).
  int Match(HttpRequest& req, bool* path_known = nullptr) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

void WriteJSON(ResponseWriter& w, int status, std::string_view json_text);
void WriteError(ResponseWriter& w, int status, std::string_view message);

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0 = any free port
  std::string tls_cert_pem;  // TLS when both are set
  std::string tls_key_pem;
  // Look up who owns the other end of each connection (a loopback one).
  bool peer_owner = false;
};

class HttpServer {
 public:
  HttpServer(ServerOptions options, Handler handler);
  ~HttpServer();  // stops and joins every connection
  Result<void> Start();
  void Stop();
  uint16_t Port() const;
  std::string URL() const;  // http(s)://host:port

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh self-signed certificate and key (PEM) for 127.0.0.1 and localhost.
Result<std::pair<std::string, std::string>> SelfSignedCertificate();

}  // namespace tarvale::net
