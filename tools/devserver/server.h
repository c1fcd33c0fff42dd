// The development stand-in for the hosted service: in-memory state behind the
// same HTTP API the client speaks, plus controls that tests use to reach
// failure paths.
#pragma once

#include <cstdint>
#include <memory>
#include <map>
#include <string>

#include "libs/base/error.h"
#include "libs/net/http_server.h"

namespace tarvale::devserver {

struct Options {
  std::string version = "dev";
  int64_t server_api = 1;
  int64_t token_ttl_seconds = 3600;
  bool control = false;             // serve the /_dev/ test controls
  int64_t provision_step_ms = 300;  // pace of provisioning steps and run output
  bool tls = false;                 // served over HTTPS: gateway URLs use wss://
  std::string data_dir;             // spaces' directories; "" = a temp dir removed at exit
  bool sandbox = true;              // false: never bubblewrap, even where it works
  int64_t gateway_delay_ms = 0;     // added to every gateway message, each direction
  // The executables the download service offers, by platform ("amd64", "arm64").
  std::map<std::string, std::string> release_files;
  std::string release_version;      // and its version
};

struct Service;

// Whether space commands run inside bubblewrap (else in the space's directory).
bool SandboxAvailable();

class DevServer {
 public:
  explicit DevServer(Options options);
  ~DevServer();  // stops the simulation and ends open event streams
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  Result<void> LoadFixture(const std::string& json_text);
  // The request handler to give to net::HttpServer.
  void Serve(net::HttpRequest& req, net::ResponseWriter& w);
  // Ends open event streams at once; later ones end right after their replay.
  // Call before stopping the HTTP server so that its joins do not wait.
  void Shutdown();
  // Where the spaces' directories are.
  const std::string& DataDir() const;

 private:
  std::unique_ptr<Service> svc_;
  net::Router router_;
};

}  // namespace tarvale::devserver
