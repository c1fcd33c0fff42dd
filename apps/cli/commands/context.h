// What every command is built from: the configuration, the standard streams,
// the makers of service and daemon clients, and the clock. A test builds one
// with string streams and a loopback server; nothing process-wide changes.
#pragma once

#include <functional>
#include <memory>

#include "apps/cli/ui/io.h"
#include "libs/api/client.h"
#include "libs/base/rfc3339.h"
#include "libs/config/config.h"
#include "libs/daemonclient/client.h"

namespace tarvale::commands {

struct Context {
  Context(config::Config& config, ui::IO& streams);

  config::Config& cfg;
  ui::IO& io;
  // A service client for the configuration as it stands when called (the
  // pre-run hook may still change the URL, token or insecure switch).
  std::function<std::unique_ptr<api::Client>(const config::Config&)> newAPIClient;
  std::function<std::unique_ptr<daemonclient::Client>()> newDaemonClient;
  std::function<Time()> now;
  // --token or TARVALE_TOKEN stands in for the stored sign-in.
  bool own_token = false;

  std::unique_ptr<api::Client> APIClient() const { return newAPIClient(cfg); }
  // The same without a token, for login, registration, refresh and versions.
  std::unique_ptr<api::Client> AnonymousClient() const;
  std::unique_ptr<daemonclient::Client> DaemonClient() const { return newDaemonClient(); }
  // Fails with the not-logged-in error, else a client for the configured service.
  Result<std::unique_ptr<api::Client>> LoggedInClient() const;
};

// Nil when logged in, else "not logged in — run: tarvale login".
Result<void> requireLogin(const config::Config& cfg, Time now);

// The service client the program uses, its errors worded for its users.
std::unique_ptr<api::Client> NewServiceClient(const config::Config& cfg);

}  // namespace tarvale::commands
