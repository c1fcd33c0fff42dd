// What most commands start with.
#pragma once

#include <memory>

#include "apps/cli/api/client.h"
#include "apps/cli/config/config.h"

namespace tarvale::commands {

// Fails with the not-logged-in error, else a client for the configured service.
Result<std::unique_ptr<api::Client>> loggedInClient(const config::Config& cfg);

}  // namespace tarvale::commands
